#pragma once
// The PTZ pad position: where the last click on the pad control landed, as
// percentages of its width (0 left) and height (0 top). Program-wide; the
// pad writes it on the GUI thread, PTZ workers read it and mirror it in
// place for a reversed camera.

#include <QPoint>

#include <atomic>

class PtzPadPosition {
public:
    QPoint Get() const { return QPoint(m_h.load(), m_v.load()); }
    void Set(QPoint percent)
    {
        m_h.store(percent.x());
        m_v.store(percent.y());
    }
    // 100 minus itself, in place.
    void MirrorHorizontal() { Mirror(m_h); }
    void MirrorVertical() { Mirror(m_v); }

private:
    static void Mirror(std::atomic<int>& value)
    {
        int old = value.load();
        while (!value.compare_exchange_weak(old, 100 - old)) { }
    }
    std::atomic<int> m_h {0};
    std::atomic<int> m_v {0};
};

PtzPadPosition& PtzPad();
