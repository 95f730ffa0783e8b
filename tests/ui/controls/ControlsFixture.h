#pragma once
// What the control tests share: an owner window that records the commands of
// its children and the prompts they report, the time of each command on a test
// clock, and synthetic bitmaps with one colour per frame.

#include "platform/clock/Clock.h"
#include "ui/controls/BitmapResources.h"
#include "ui/controls/ControlMessages.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace zk::test {

class RecordingOwner : public QWidget, public ICommandTarget, public IPromptSink {
public:
    struct Command {
        unsigned id;
        QWidget* control;
        uint64_t atMs;
    };

    explicit RecordingOwner(const Clock& clock)
        : m_clock(clock)
    {
        resize(400, 300);
        SetPromptSink(this);
    }
    ~RecordingOwner() override { SetPromptSink(nullptr); }

    bool OnCommand(unsigned id, QWidget* control) override
    {
        commands.push_back({id, control, m_clock.NowMs()});
        if (onCommand)
            onCommand(id);
        return true;
    }
    void SetPrompt(unsigned id) override { prompts.push_back(id); }

    std::vector<uint64_t> CommandTimes() const
    {
        std::vector<uint64_t> times;
        for (const Command& c : commands)
            times.push_back(c.atMs);
        return times;
    }

    std::vector<Command> commands;
    std::vector<unsigned> prompts;
    std::function<void(unsigned)> onCommand;

private:
    const Clock& m_clock;
};

// A strip of four frames of frameW x frameH, frame i filled with colours[i].
inline QImage FourFrameStrip(int frameW, int frameH, const QColor (&colours)[4])
{
    QImage strip(frameW * 4, frameH, QImage::Format_RGB32);
    for (int f = 0; f < 4; ++f) {
        for (int y = 0; y < frameH; ++y)
            for (int x = 0; x < frameW; ++x)
                strip.setPixelColor(f * frameW + x, y, colours[f]);
    }
    return strip;
}

inline QImage Filled(int w, int h, QColor colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Bitmap overrides that a test sets, dropped when it ends.
class BitmapOverrides {
public:
    BitmapOverrides() = default;
    ~BitmapOverrides() { ClearBitmapOverrides(); }
    BitmapOverrides(const BitmapOverrides&) = delete;
    BitmapOverrides& operator=(const BitmapOverrides&) = delete;

    void Set(int id, const QImage& image) { OverrideBitmapResource(id, image); }
};

} // namespace zk::test
