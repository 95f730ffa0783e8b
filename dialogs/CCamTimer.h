#pragma once
// CCamTimer: the camera sheet's "Schedule" page. It edits the camera's week:
// for every minute which motion profile is in force, or none (the camera is
// then inactive). The week is drawn as seven coloured day rows; a day (or
// all days), a time range and a profile are picked and set or cleared. The
// bytes are the engine's "TimerData" (three bit planes), edited by the
// engine's own schedule functions, and are written whole on OK together
// with "TimerEnabled" and "InactiveVideo".
//
// Threading: GUI thread only.

#include "camera/CameraStartSettings.h"
#include "dialogs/CameraPage.h"

#include <QImage>
#include <QPoint>

#include <vector>

class CCameraProps;
class CProfileCombo;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimeEdit;

// The pickers' time format from the locale's short one: ":ss" removed, and
// " AP" appended when it has neither a 24-hour "H" nor an AM/PM marker.
QString ScheduleTimeFormat(const QString& localeFormat);

class CCamTimer : public CCameraPage {
public:
    static constexpr int kDialogId = 437;
    static constexpr int kEnableId = 1079;
    static constexpr int kDayRadioIds[8] = {1037, 1040, 1043, 1046, 1049, 1052, 1055, 1056};
    static constexpr int kGridFrameId = 1156;
    static constexpr int kGridPictureId = 1157;
    static constexpr int kClearDayId = 3;
    static constexpr int kSetDayId = 1155;
    static constexpr int kFromId = 1108;
    static constexpr int kToId = 1109;
    static constexpr int kProfileId = 1112;
    static constexpr int kClearId = 5;
    static constexpr int kSetId = 1153;
    static constexpr int kInactiveVideoId = 1233;
    static constexpr int kAllDays = 7;
    // The grid frame's size.
    static constexpr int kGridWidth = 434;
    static constexpr int kGridHeight = 170;

    CCamTimer();

    bool OnInitDialog() override;
    void OnOK() override;

    void OnEnable();
    void OnProfileChange();
    void OnClearDay();
    void OnSetDay();
    void OnClear();
    void OnSet();
    // Mouse handlers, the point in grid coordinates.
    void OnGridMove(QPoint point);
    void OnGridPress(QPoint point);

    // What the page holds and shows.
    const std::vector<uint8_t>& Schedule() const { return m_schedule; }
    const std::vector<ScheduleRun>& Runs() const { return m_runs; }
    const QImage& Grid() const { return m_grid; }
    bool TipShown() const { return m_tipShown; }
    const QString& TipText() const { return m_tipText; }

    // The page's values.
    int m_enabled = 0;
    int m_inactiveVideo = 1;
    int m_profile = 1; // 1..7
    int m_from = 0; // minutes of the day
    int m_to = 0;
    int m_day = kAllDays; // 0..6 Sunday..Saturday, 7 all days

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString KeyPath() const;
    QString FullKeyPath() const;
    // The chosen day, or every day for "All days".
    template <typename Act> void ForChosenDays(Act act);
    void DrawGrid();

    std::vector<uint8_t> m_schedule = DefaultSchedule();
    std::vector<ScheduleRun> m_runs;
    QImage m_grid;
    bool m_tipShown = false;
    QString m_tipText;
    QPoint m_lastPoint {-1, -1};

    QCheckBox* m_enableCheck = nullptr;
    std::vector<QRadioButton*> m_dayRadios;
    QWidget* m_gridFrame = nullptr;
    QLabel* m_gridPicture = nullptr;
    QPushButton* m_clearDayButton = nullptr;
    QPushButton* m_setDayButton = nullptr;
    QTimeEdit* m_fromEdit = nullptr;
    QTimeEdit* m_toEdit = nullptr;
    CProfileCombo* m_profileCombo = nullptr;
    QPushButton* m_clearButton = nullptr;
    QPushButton* m_setButton = nullptr;
    QCheckBox* m_inactiveCheck = nullptr;
};
