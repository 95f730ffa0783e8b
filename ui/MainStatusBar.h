#pragma once
// CMainStatusBar: the status bar along the bottom of the main window (child
// id 112). Three parts: part 0 the prompt line, part 1 the free space of the
// clips disk (texts set by the frame), part 2 the strip of nine activity
// lamps.
//
// Painting composes three layers into one buffer: the background (bitmap
// 255), the unlit lamp wells (bitmap 162, white keyed out, a third opaque)
// and each lit lamp (a 22-pixel cell of bitmap 163, magenta keyed out). The
// layers scaled to the bar's size are kept until the size changes. Painting
// only reads the lamps; it writes nothing to the shared status block.
//
// Threading: GUI thread only.

#include "ui/StatusLamps.h"

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class CMainStatusBar : public QWidget {
public:
    static constexpr int kControlId = 112;
    static constexpr int kParts = 3;

    // Right edges: part 0 ends kPart0FromRight before the right end, part 1
    // kLampStripWidth before it; part 2 (the lamps) fills the rest.
    static constexpr int kPart0FromRight = 280;
    static constexpr int kLampWidth = 22;
    static constexpr int kLampStripWidth = kLampWidth * kLampCount;
    static constexpr int kLampRows = 22;
    // The background's right end drawn unscaled.
    static constexpr int kBackgroundRightColumns = 180;

    static constexpr int kBackgroundBitmap = 255;
    static constexpr int kWellsBitmap = 162;
    static constexpr int kLampsBitmap = 163;
    static constexpr qreal kWellsOpacity = 0.33;

    static constexpr unsigned kFirstLampPrompt = 58911;
    static constexpr unsigned kIdlePrompt = 58507;
    static constexpr unsigned kOpenMessagesCommand = 58489;

    // What the bar asks of its frame. `lamps` gives nothing when there is no
    // shared status block (the lamps are then left out).
    struct Hooks {
        std::function<std::optional<StatusLampSet>()> lamps;
        std::function<void(unsigned promptId)> setPrompt;
        std::function<void(unsigned commandId)> sendCommand;
    };

    explicit CMainStatusBar(QWidget* parent);

    void SetHooks(Hooks hooks) { m_hooks = std::move(hooks); }

    // Sets the text of part 0, 1 or 2; other parts are ignored.
    void SetPaneText(int part, const QString& text);
    QString PaneText(int part) const;

    // Part `part`'s rectangle in the bar's coordinates (full height).
    QRect PartRect(int part) const;
    // Part 2 as the wells and lamps are drawn into it: one row down.
    QRect LampStripRect() const;

    // Draws the whole bar into `target`, which has the bar's size.
    void Render(QPixmap& target);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    // The scaled layers for the current size, rebuilt when it changed.
    void BuildLayers();

    std::array<QString, kParts> m_texts;
    Hooks m_hooks;
    QFont m_font;
    QPixmap m_buffer;
    QSize m_layersSize;
    QPixmap m_background;
    QPixmap m_wells;
    std::array<QPixmap, kLampCount> m_lamps;
};
