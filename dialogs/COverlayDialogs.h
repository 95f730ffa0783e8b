#pragma once
// The property dialogs of overlay items: CTextOverlayDlg ("Text overlay")
// for a text with the date and time, its font, colours, alignment,
// background opacity and outline, and CGraphicOverlayDlg ("Graphic
// overlay") for a picture file with its opacity and colour key. Each keeps
// its values in members that the caller sets before DoModal and reads after
// OK, and shows a preview drawn by the overlay renderer, as the frames show
// the item. They write nothing to the store; the text dialog reads the
// default font from "Defaults".
//
// Threading: GUI thread only.

#include "camera/OverlayItem.h"
#include "dialogs/OverlayEditorRules.h"

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CDigitsEdit;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// What the overlay dialogs reach outside themselves; tests give their own,
// empty members get the program's (Qt's own pickers, not the desktop's).
struct OverlayDialogServices {
    // A font picker started with `font`; none when cancelled.
    std::function<std::optional<QFont>(QWidget* owner, const QFont& font)> pickFont;
    // A colour picker, fully open, started with `colour`; none when
    // cancelled.
    std::function<std::optional<QColor>(QWidget* owner, const QColor& colour)> pickColour;
    // An open-file picker: the chosen path, none when cancelled.
    std::function<std::optional<QString>(QWidget* owner, const QString& title,
        const QString& folder, const QString& filter, const QString& suffix)>
        pickFile;
    // The present time in seconds since 1970.
    std::function<int64_t()> now;
    std::function<void(const QString& topic)> help;

    OverlayDialogServices WithDefaults() const;
};
// The services every overlay dialog starts with (tests set them here).
OverlayDialogServices& OverlayDialogDefaults();

// A preview area: shows the image its dialog paints.
class COverlayPreview : public QWidget {
public:
    COverlayPreview(int id, QWidget* parent);
    void SetImage(QImage image);
    const QImage& Image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
};

class CTextOverlayDlg : public QDialog {
public:
    static constexpr int kDialogId = 146;
    static constexpr int kTextId = 1049;
    static constexpr int kFontId = 1082;
    static constexpr int kTextColourId = 1083;
    static constexpr int kPreviewId = 1084;
    static constexpr int kShadowId = 1085;
    static constexpr int kBackColourId = 1087;
    static constexpr int kOpacityId = 1088;
    static constexpr int kOpacitySpinId = 1089;
    static constexpr int kAlignmentId = 1170;
    static constexpr int kDateListId = 1206;
    static constexpr int kTimeListId = 1207;
    static constexpr int kClearId = 1208;
    static constexpr int kHelpId = 1248;
    static constexpr int kMaxTextChars = 80;
    static constexpr int kPreviewWidth = 320;
    static constexpr int kPreviewHeight = 72;

    explicit CTextOverlayDlg(QWidget* parent = nullptr, OverlayDialogServices services = {});

    // Sets up the controls from the members; DoModal runs it first.
    void OnInitDialog();
    int DoModal();
    void accept() override;

    // Draws the preview from the controls.
    void UpdatePreview();
    void OnDateList(int index);
    void OnTimeList(int index);
    void OnClear();
    void OnSetFont();
    void OnTextColour();
    void OnBackColour();

    COverlayPreview* Preview() const { return m_preview; }

    // Members.
    QString m_text;
    zk::overlay::LogFont m_font;
    uint32_t m_textColour = 0x00FFFFFF;
    int m_alignment = 1; // list index: item alignment + 1
    int m_opacity = 0;
    uint32_t m_backColour = 0;
    int m_outline = 1;
    bool m_halfHeight = false;

private:
    void ReadControls();
    void OnFormatList(QComboBox* list, int index);

    OverlayDialogServices m_services;
    COverlayItem m_previewItem;
    QLineEdit* m_textEdit = nullptr;
    QComboBox* m_alignmentList = nullptr;
    CDigitsEdit* m_opacityEdit = nullptr;
    QCheckBox* m_shadow = nullptr;
    QComboBox* m_dateList = nullptr;
    QComboBox* m_timeList = nullptr;
    COverlayPreview* m_preview = nullptr;
    bool m_initialised = false;
};

class CGraphicOverlayDlg : public QDialog {
public:
    static constexpr int kDialogId = 149;
    static constexpr int kPreviewImageId = 1031;
    static constexpr int kPathId = 1033;
    static constexpr int kBrowseId = 1034;
    static constexpr int kKeyColourId = 1083;
    static constexpr int kPreviewAreaId = 1084;
    static constexpr int kOpacityId = 1088;
    static constexpr int kOpacitySpinId = 1089;
    static constexpr int kConstrainId = 1090;
    static constexpr int kUseKeyId = 1091;
    static constexpr int kHelpId = 1248;
    static constexpr int kPreviewWidth = 240;
    static constexpr int kPreviewHeight = 180;

    explicit CGraphicOverlayDlg(QWidget* parent = nullptr, OverlayDialogServices services = {});
    ~CGraphicOverlayDlg() override;

    // Loads the stored file, or opens the file chooser at once when there is
    // none; DoModal runs it first.
    void OnInitDialog();
    int DoModal();
    void accept() override;

    // "...": picks and loads a file.
    void OnBrowse();
    void OnKeyColour();
    // Draws the preview from the controls.
    void UpdatePreview();

    // The loaded picture, handed to the caller (the dialog then holds none).
    std::shared_ptr<OverlayPicture> TakePicture();
    bool HasPicture() const { return m_picture != nullptr; }
    QPushButton* OkButton() const { return m_ok; }
    COverlayPreview* Preview() const { return m_preview; }

    // Members.
    QString m_path;
    int m_opacity = 100;
    int m_constrain = 1;
    int m_useKey = 0;
    uint32_t m_keyColour = 0;
    // The loaded file's modification time (ns since 1970), 0 when unknown.
    int64_t m_fileTime = 0;

private:
    void Load(const QString& path);
    void ReadControls();

    OverlayDialogServices m_services;
    std::shared_ptr<OverlayPicture> m_picture;
    QLineEdit* m_pathEdit = nullptr;
    CDigitsEdit* m_opacityEdit = nullptr;
    QCheckBox* m_constrainCheck = nullptr;
    QCheckBox* m_useKeyCheck = nullptr;
    QPushButton* m_ok = nullptr;
    COverlayPreview* m_preview = nullptr;
    bool m_initialised = false;
};
