#pragma once
// COptsEncoder: the streaming encoder's options (objective, quality or bit
// rate, key-frame interval, B-frames). It has no store access: the Web
// server page copies the values in and, after OK, out again; OK clamps them.
//
// Threading: GUI thread only.

#include <QDialog>

class QLineEdit;
class QRadioButton;
class CSpinButton;

class COptsEncoder : public QDialog {
public:
    static constexpr int kDialogId = 324;
    static constexpr int kCodecId = 1177;
    static constexpr int kQualityObjectiveId = 1230;
    static constexpr int kBitrateObjectiveId = 1231;
    static constexpr int kQualityId = 1116;
    static constexpr int kQualitySpinId = 1118;
    static constexpr int kBitrateId = 1031;
    static constexpr int kBitrateSpinId = 1032;
    static constexpr int kGopId = 1039;
    static constexpr int kGopSpinId = 1040;
    static constexpr int kBFramesId = 1041;
    static constexpr int kBFramesSpinId = 1042;
    static constexpr int kHelpId = 1248;

    explicit COptsEncoder(QWidget* parent);

    int m_objective = 0;
    int m_quality = 0;
    int m_bitrate = 10;
    int m_gop = 1;
    int m_bframes = 0;
    QString m_codec = QStringLiteral("H.264");

    int exec() override;
    void accept() override;
    QPushButton* OkButton() const { return m_ok; }

private:
    void ApplyObjective();

    QRadioButton* m_qualityRadio = nullptr;
    QRadioButton* m_bitrateRadio = nullptr;
    QLineEdit* m_qualityEdit = nullptr;
    QLineEdit* m_bitrateEdit = nullptr;
    QLineEdit* m_gopEdit = nullptr;
    QLineEdit* m_bframesEdit = nullptr;
    CSpinButton* m_qualitySpin = nullptr;
    CSpinButton* m_bitrateSpin = nullptr;
    QPushButton* m_ok = nullptr;
};

// A digits-only edit with a spin button that steps its number within
// [minValue, maxValue]; the typed number is checked only on OK.
QLineEdit* MakeDigitsEdit(
    QWidget* parent, int id, int spinId, int minValue, int maxValue, CSpinButton** spin = nullptr);
