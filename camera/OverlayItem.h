#pragma once
// One overlay item of a camera: a text or picture placed in thousandths of
// the frame, and the tracker rectangle it occupies in a given frame
// rectangle.
//
// Threading: an item is used by one thread at a time. The camera thread
// draws the camera's own items; the editor draws copies.

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// A rectangle as Windows keeps it: right and bottom lie outside it.
struct TrackerRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const TrackerRect&) const = default;
};

// The tracker part: a plain rectangle and its style.
struct CRectTracker {
    static constexpr unsigned resizeInside = 0x0008;
    QRect m_rect;
    unsigned m_nStyle = resizeInside;
};

// How a picture or text is laid onto a frame: the colour key (pictures) and
// the mirroring the painter applies (frames are bottom-up).
struct OverlayOrientation {
    bool keyOn = false;
    uint32_t key = 0; // COLORREF
    bool mirrorX = false;
    bool mirrorY = false;
    QSize size; // pictures: the size drawn
    bool operator==(const OverlayOrientation&) const = default;
};

// The picture of a picture item: a 32-bit copy of the file's image, and that
// picture ready to draw (keyed pixels transparent, scaled to its place,
// mirrored as the frame is).
// Never changed once shared: drawing makes a new object when it needs
// another form.
struct OverlayPicture {
    QImage image;
    QImage ready;
    OverlayOrientation readyFor;
};

// A text item's last drawn text, kept so an unchanged text (a clock ticking
// once a second) is laid out and rasterised once, not for every frame.
struct OverlayTextLayer {
    QString text;
    QString face;
    int height = 0;
    int weight = 0;
    uint32_t colour = 0;
    uint32_t outline = 0;
    uint32_t alignment = 0;
    int textWidth = 0;
    QSize rectSize;
    OverlayOrientation orientation;
    QImage scratch; // upright, reused while the size stays
    QImage image; // premultiplied ARGB, mirrored as `orientation` says
    QRect bounds; // the image's place relative to the text rectangle
};

class COverlayItem : public CRectTracker {
public:
    static constexpr int kAlignLeft = 255;
    static constexpr int kAlignCentre = 0;
    static constexpr int kAlignRight = 1;

    COverlayItem();
    ~COverlayItem();
    // Copies every field; the picture is shared with `other`.
    COverlayItem(const COverlayItem& other);
    // Copies the tracker part only.
    COverlayItem& operator=(const COverlayItem& other);

    // Sets the tracker rectangle from the item's thousandths within `frame`
    // and the aspect (width over height; 0 when the height is 0 or less).
    void ScaleToRect(const QRect& frame);
    // Sets the thousandths from the tracker rectangle within `area` (its
    // origin at 0, 0), each rounded to nearest. An empty area leaves them.
    void RectToPerMille(const QRect& area);

    // Adjusts `rect` while the editor drags tracker handle `handle` (0 top
    // left, 1 top right, 2 bottom right, 3 bottom left, 4 top, 5 right,
    // 6 bottom, 7 left, 8 middle): pictures keep their proportions when asked
    // to, texts take their measured width.
    void AdjustRect(int handle, TrackerRect& rect) const;

    // Loads the picture file named by the text; on success the picture and the
    // file's modification time replace the old ones. False when the file is
    // missing or the reader refuses it.
    bool LoadPicture();
    // A picture is loaded: the item is drawn as a picture, else as text.
    bool HasPicture() const { return m_pImage != nullptr; }
    // The face used for drawing: the stored name's first 31 characters.
    QString FontFace() const;
    // The colour key on (picture items).
    bool ColourKeyOn() const { return (m_alignment & 0xFF) != 0; }
    // Keep proportions (picture items) or draw an outline (text items).
    bool KeepProportions() const { return m_outline != 0; }

    // Place in thousandths of the frame.
    int m_left = 0;
    int m_top = 0;
    int m_right = 0;
    int m_bottom = 0;
    // The picture, shared between an item and its copies.
    std::shared_ptr<OverlayPicture> m_pImage;
    // The text (with macros) or the picture file's path.
    QString m_text;
    // Modification time of the picture file when it was loaded, ns since 1970.
    int64_t m_fileTime = 0;
    QString m_font;
    uint32_t m_colour = 0; // COLORREF 0x00BBGGRR
    uint32_t m_backColour = 0; // background colour, or the picture's colour key
    int m_opacity = 100; // percent
    int m_weight = 400;
    double m_aspect = 0.0;
    uint32_t m_outline = 0; // outline (text) or keep proportions (picture)
    uint32_t m_alignment = 0; // 255 left, 0 centre, 1 right; picture: key on
    bool m_selected = false;
    bool m_halfHeight = false;
    OverlayTextLayer m_textLayer;
    // The tracker rectangle as left, top, right, bottom.
    int m_rcLeft = 0, m_rcTop = 0, m_rcRight = 0, m_rcBottom = 0;
};

// The rule of AdjustRect apart from fonts and pictures, for tables: `aspect`
// is the picture's width / height (picture) or the item's aspect (text);
// `textWidth` measures the text at a rectangle height (text items only).
struct AdjustRule {
    bool picture = false;
    bool keepProportions = false;
    double aspect = 0.0;
    std::function<int(int height)> textWidth;
};
void AdjustTrackerRect(const AdjustRule& rule, int handle, TrackerRect& rect);
