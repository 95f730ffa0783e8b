#pragma once
// CAccelEntryDlg (dialog 434): edits one record of the keyboard table, its
// function chosen from the assignable commands and its key taken from the
// next key typed (CTypeCommandDlg, dialog 436). OK is enabled only with both
// a function and a key.
//
// Threading: GUI thread only.

#include "ui/accel/AccelMap.h"

#include <QDialog>

#include <functional>
#include <optional>

class QComboBox;
class QLineEdit;
class QPushButton;

// Takes the next key pressed: the first key-down whose virtual-key code is
// below 16 or above 25 ends the dialog with Accepted, its code and flags
// kept; Alt alone and keys without a code do nothing. Cancel ends it.
class CTypeCommandDlg : public QDialog {
public:
    static constexpr int kDialogId = 436;

    explicit CTypeCommandDlg(QWidget* parent = nullptr);

    uint16_t VirtualKey() const { return m_vk; }
    // FVIRTKEY plus FALT, FSHIFT and FCONTROL as held with the key.
    uint8_t Flags() const { return m_flags; }

protected:
    bool event(QEvent* event) override;

private:
    uint16_t m_vk = 0;
    uint8_t m_flags = 0;
};

class CAccelEntryDlg : public QDialog {
public:
    static constexpr int kDialogId = 434;
    static constexpr int kFunctionId = 1323;
    static constexpr int kKeyId = 1327;
    static constexpr int kTypeKeyId = 1328;
    static constexpr int kOkId = 1;
    static constexpr int kCancelId = 2;

    // Runs the key capture; the captured key with its flags, or none when
    // cancelled. By default CTypeCommandDlg.
    using KeyCapture = std::function<std::optional<zk::AccelRecord>(QWidget* parent)>;

    explicit CAccelEntryDlg(
        const zk::AccelRecord& entry, QWidget* parent = nullptr, KeyCapture capture = {});

    const zk::AccelRecord& Entry() const { return m_entry; }
    QPushButton* OkButton() const { return m_ok; }
    QComboBox* Functions() const { return m_functions; }

    void OnFunctionChanged();
    void OnTypeKey();

private:
    void UpdateOk();

    zk::AccelRecord m_entry;
    KeyCapture m_capture;
    QLineEdit* m_keyEdit = nullptr;
    QPushButton* m_ok = nullptr;
    QComboBox* m_functions = nullptr;
    int m_selection = -1;
};
