#pragma once
// CAlertPhoneDlg: "Configure Phone Alert". Edits a camera's telephone alert
// under the key it is given ("Cameras\<key name>\Alerts"): the line, the
// numbers, the message file (chosen or recorded) with its audio device, the
// call's length, the connection attempts and the break between alerts. Each
// line entry carries its line number, which is what "phone_device" stores.
// OK writes the values at once; Cancel writes nothing. Test places a call to
// the number on the chosen line, with the message played into it when "Play
// audio file" is ticked, and watches it in the phone test dialog. Without a
// line that can call, the list says so and Test tells what is missing (no SIP
// account, or one without a proxy) and the zkconfig settings that set a line
// up; a busy line and a number that cannot be dialled are told in words.
//
// Threading: GUI thread only.

#include "dialogs/AlertDialogBase.h"

#include <QStringList>

#include <cstdint>

class QComboBox;
class QLineEdit;

class CAlertPhoneDlg : public CAlertDialogBase {
public:
    static constexpr int kDialogId = 144;
    static constexpr int kLineId = 1078;
    static constexpr int kNumberId = 1050;
    static constexpr int kNumber2Id = 1051;
    static constexpr int kAudioId = 1061;
    static constexpr int kAudioDeviceId = 1079;
    static constexpr int kPathId = 1055;
    static constexpr int kBrowseId = 1056;
    static constexpr int kRecordId = 1094;
    static constexpr int kDurationId = 1071;
    static constexpr int kDurationSpinId = 1072;
    static constexpr int kRetriesId = 1165;
    static constexpr int kRetriesSpinId = 1166;
    static constexpr int kTestId = 1076;
    static constexpr unsigned kIdsFilter = 58513;
    static constexpr unsigned kIdsTitle = 58514;
    static constexpr unsigned kIdsCallError = 58608;
    static constexpr unsigned kIdsLineError = 58609;
    static constexpr const char* kHelpTopic = "::/alerts.htm#phone";
    // Seconds, whole numbers; attempts; the break in tenths of a minute.
    static constexpr CTenthsEdit::TimeRange kDurationRange {0, 200, 1, 200, true};
    static constexpr CTenthsEdit::TimeRange kRetriesRange {1, 10, 1, 10, true};
    static constexpr CTenthsEdit::TimeRange kPhoneBreakRange {0, 200, 1, 200, false};

    CAlertPhoneDlg(const QString& keyPath, QWidget* parent, AlertDialogServices services = {});

    int m_device = 0; // the line number
    QString m_number;
    QString m_number2;
    int m_audio = 0;
    int m_audioDevice = 0;
    QString m_soundPath;
    int m_duration = 30;
    int m_retries = 1;
    int m_break = 1;
    int m_breakTime = 10;

    void OnBrowse();
    void OnRecord();
    void OnTest() override;
    void OnOK() override;

    // What Test says when no line can call: what is missing (no SIP account,
    // or these lines without a proxy) and how to set a line up.
    static QString NoLineText(const QStringList& withoutProxy);

private:
    void CreateControls();
    void TakeControls();
    QString LineOpenText(int32_t result) const;
    QString MakeCallText(int32_t result) const;

    QComboBox* m_lineList = nullptr;
    QLineEdit* m_numberEdit = nullptr;
    QLineEdit* m_number2Edit = nullptr;
    QCheckBox* m_audioCheck = nullptr;
    QComboBox* m_audioList = nullptr;
    CTenthsEdit* m_durationEdit = nullptr;
    CTenthsEdit* m_retriesEdit = nullptr;
    QString m_noLineText;
};
