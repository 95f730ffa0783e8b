#pragma once
// CWmFormatDlg: the modal dialog "Windows Media Format". It chooses the
// Windows Media video and audio codecs (from the Windows Media catalogue),
// the audio format, bit rate, key-frame interval, buffer windows, quality,
// output size and audio offset. It works on a copy of the eleven values:
// the caller fills m_values, runs the dialog and stores them after OK.
//
// Threading: GUI thread only.

#include "dialogs/WmFormatValues.h"
#include "recording/WmCatalogue.h"

#include <QDialog>

#include <span>

class CDigitsEdit;
class CRangeEdit;
class QComboBox;
class QPushButton;

// The codecs offered; by default the Windows Media catalogue.
struct WmCatalogueView {
    std::span<const zk::wm::VideoCodec> video = zk::wm::VideoCodecs();
    std::span<const zk::wm::AudioCodec> audio = zk::wm::AudioCodecs();
};

class CWmFormatDlg : public QDialog {
public:
    // Control ids (objectNames).
    static constexpr int kVideoCodecId = 1140;
    static constexpr int kBitRateId = 1031;
    static constexpr int kBitRateSpinId = 1032;
    static constexpr int kKeyFramesId = 1033;
    static constexpr int kKeyFramesSpinId = 1034;
    static constexpr int kVideoBufferId = 1143;
    static constexpr int kVideoBufferSpinId = 1144;
    static constexpr int kQualityId = 1116;
    static constexpr int kQualitySpinId = 1118;
    static constexpr int kOutputSizeId = 1046;
    static constexpr int kAudioCodecId = 1141;
    static constexpr int kAudioFormatId = 1142;
    static constexpr int kAudioBufferId = 1035;
    static constexpr int kAudioBufferSpinId = 1036;
    static constexpr int kAudioOffsetId = 1039;
    static constexpr int kAudioOffsetSpinId = 1040;

    using Catalogue = WmCatalogueView;

    explicit CWmFormatDlg(QWidget* parent = nullptr, Catalogue catalogue = {});

    void OnInitDialog();
    // Selection change of the audio codec list.
    void OnAudioCodec();
    // The output size list's selection and its box losing the focus.
    void OnOutputSizeSelect();
    void OnOutputSizeEdited();
    void OnOK();
    int exec() override;
    QPushButton* OkButton() const { return m_okButton; }

    WmFormatValues m_values;

private:
    void CreateControls();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void SelectSameAsInput();

    Catalogue m_catalogue;
    bool m_bInitialised = false;
    QComboBox* m_videoCodec = nullptr;
    CDigitsEdit* m_bitRate = nullptr;
    CDigitsEdit* m_keyFrames = nullptr;
    CDigitsEdit* m_videoBuffer = nullptr;
    CDigitsEdit* m_quality = nullptr;
    QComboBox* m_outputSize = nullptr;
    QComboBox* m_audioCodec = nullptr;
    QComboBox* m_audioFormat = nullptr;
    CDigitsEdit* m_audioBuffer = nullptr;
    CRangeEdit* m_audioOffset = nullptr;
    QPushButton* m_okButton = nullptr;
};
