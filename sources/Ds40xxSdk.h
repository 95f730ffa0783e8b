#pragma once
// CDs40xxSdk: the capture-card library binding ("DS40xxSDK.dll") that the
// layout window opens on creation and closes on destruction. Without the
// library every card call reports no card.

class CDs40xxSdk {
public:
    // Loads the library and initialises the cards; false when there is none.
    bool Init();
    void Close();
    bool IsOpen() const { return m_open; }
    int ChannelCount() const { return 0; }

private:
    bool m_open = false;
};
