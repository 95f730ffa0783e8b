#pragma once
// The status window's pages: Cameras (per-camera counters from the status
// slots, grouped by camera group), Connections (the web server's remote
// viewers) and Messages (the message log). In the owning instance the pages
// read the data in place; in a console Connections and Messages ask the
// owning instance ("clist", "mlist") and read the answer from its pipe on a
// worker thread, so the window never waits for the owner.
//
// Threading: the pages are GUI-thread widgets. A console read runs on its own
// thread, touches only its own state and hands its records back through the
// page's event queue; the page's destructor stops it and waits for it.

#include "app/ConnectionRecord.h"
#include "app/MessageLog.h"
#include "platform/clock/Clock.h"
#include "platform/ui/WindowTimers.h"
#include "ui/StatusRules.h"

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QCheckBox;
class QLineEdit;
class QTableView;
class QTreeWidget;
class CCameraWnd;
class CCameraGroup;
class CLayoutWnd;
class CRemoteConnection;

// What the pages read and whom they ask.
struct StatusSources {
    // The owning instance's layout (cameras, groups, connections); none in
    // tests without one.
    CLayoutWnd* layout = nullptr;
    // Set in a console: Connections and Messages ask the owning instance.
    bool console = false;
    // The facts of a remote connection, called under the camera-list
    // semaphore (owning instance).
    std::function<ConnectionFacts(const CRemoteConnection&)> connectionFacts;
    // Posts a command to the owning instance (console); default PostCommand.
    std::function<bool(QStringView)> postCommand;
    // The clock of the pipe waits (50 tries, 100 ms apart).
    zk::Clock* clock = &zk::SystemClock();
    // The message log (owning instance); defaults CopyLogRecords / ClearLog.
    std::function<std::vector<LogRecord>()> copyLogRecords;
    std::function<void()> clearLog;
    // Whether the log holds records (the status block's count); default: the
    // application's block, else true.
    std::function<bool()> logHasRecords;
    // The folder the "..." dialog starts in; default the data root.
    QString logFolder;
    // Runs the "..." dialog (tests): gives the chosen path or an empty text.
    std::function<QString(QWidget* parent, const QString& folder, const QString& name)> savePath;
};

// Reads one pipe answer on a worker thread: tries to connect 50 times, 100 ms
// of the clock apart, reads until the stream ends, a read fails or stalls,
// or `enough(bytes)` says the answer is complete, keeps the bytes and arms
// timer `timerId` (0 ms) of the owner's window timers; the owner's OnTimer
// then takes them with Take().
class StatusPipeRead {
public:
    static constexpr int kAttempts = 50;
    static constexpr uint32_t kStepMs = 100;
    static constexpr int kStallMs = 5000;

    StatusPipeRead(zk::TimerHandle owner, unsigned timerId, zk::Clock& clock, QString pipeName,
        std::function<bool(const QByteArray&)> enough);
    // Stops the read (within about one step) and waits for it.
    ~StatusPipeRead();
    StatusPipeRead(const StatusPipeRead&) = delete;
    StatusPipeRead& operator=(const StatusPipeRead&) = delete;

    bool Finished() const;
    // The answer, once finished (empty when none came).
    QByteArray Take();

private:
    void Run(zk::TimerHandle owner, unsigned timerId, zk::Clock& clock, QString pipeName,
        std::function<bool(const QByteArray&)> enough);

    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_cancel = false;
    bool m_finished = false;
    QByteArray m_answer;
    std::thread m_thread;
};

// ---------------------------------------------------------------- Cameras

class StatusCamerasModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    const std::vector<zk::status::StatusCameraRow>& Rows() const { return m_rows; }
    void Reset(std::vector<zk::status::StatusCameraRow> rows);
    // dataChanged for rows first to last.
    void RedrawRows(int first, int last);

private:
    std::vector<zk::status::StatusCameraRow> m_rows;
};

class CStatusCameras : public QWidget {
public:
    static constexpr unsigned kRefreshTimer = 1;
    static constexpr unsigned kRefreshMs = 1000;

    CStatusCameras(StatusSources& sources, QWidget* parent);
    ~CStatusCameras() override;

    void OnSetActive();
    void OnKillActive();
    // Timer 1: redraws the slotted rows, or rebuilds the rows when the
    // cameras or groups behind them changed.
    void Refresh();
    // The rows' cameras as rebuilt; true when the last refresh rebuilt.
    bool LastRefreshRebuilt() const { return m_lastRebuilt; }
    int Rebuilds() const { return m_rebuilds; }

    QTableView* List() const { return m_list; }
    StatusCamerasModel& Model() { return m_model; }
    // Double-click and right-click on row `row`.
    void OnDoubleClickRow(int row);
    void OnRightClickRow(int row);
    // The camera a row names (searched from the end of the list), or none.
    CCameraWnd* CameraOfRow(int row) const;

    zk::TimerTarget& Timers() { return m_timers; }

private:
    // What the rows were built from; compared under the semaphore.
    struct Key {
        const void* object;
        const void* slot;
        int pos;
        const void* group;
        QString name;
    };
    bool SameAsBuilt() const;
    void Rebuild();
    // Widens the name column to the widest camera row's text, margins
    // included (a group row's text runs on into the next cells).
    void FitNameColumn();

    StatusSources& m_sources;
    int m_cameraCount = 0;
    StatusCamerasModel m_model;
    QTableView* m_list;
    zk::TimerTarget m_timers;
    std::vector<Key> m_keys;
    std::vector<CCameraWnd*> m_sorted;
    bool m_lastRebuilt = false;
    int m_rebuilds = 0;
};

// ------------------------------------------------------------ Connections

class StatusConnectionsModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    std::vector<ConnectionRecord> records;
    void ResetRows()
    {
        beginResetModel();
        endResetModel();
    }
    void RedrawRows(int first, int last);
};

class CStatusConnections : public QWidget {
public:
    static constexpr unsigned kRefreshTimer = 1;
    static constexpr unsigned kRefreshMs = 2000;
    // Armed by the console read when its answer is there.
    static constexpr unsigned kAnswerTimer = 2;

    CStatusConnections(StatusSources& sources, QWidget* parent);
    ~CStatusConnections() override;

    void OnSetActive();
    void OnKillActive();
    // Timer 1.
    void Refresh();
    // Applies a new list of records (the update rule); returns what it did.
    zk::status::ConnectionsUpdate Update(std::vector<ConnectionRecord> records);

    QTableView* List() const { return m_list; }
    StatusConnectionsModel& Model() { return m_model; }
    const StatusPipeRead* PendingRead() const { return m_read.get(); }
    zk::TimerTarget& Timers() { return m_timers; }
    // Called after each applied console answer (tests).
    std::function<void()> onAnswer;

private:
    void OnAnswer();

    StatusSources& m_sources;
    int m_activeCount = 0;
    std::vector<uint32_t> m_addresses;
    StatusConnectionsModel m_model;
    QTableView* m_list;
    zk::TimerTarget m_timers;
    std::unique_ptr<StatusPipeRead> m_read;
    std::unique_ptr<class WaitCursor> m_waitCursor;
};

// --------------------------------------------------------------- Messages

class CStatusMessages : public QWidget {
public:
    // Armed by the console read when its answer is there.
    static constexpr unsigned kAnswerTimer = 2;

    CStatusMessages(StatusSources& sources, QWidget* parent);
    ~CStatusMessages() override;

    // The list anew (also "Refresh").
    void Fill();
    void OnClear();
    void OnLogToFile(bool checked);
    void OnBrowseLogPath();

    QTreeWidget* List() const { return m_list; }
    QCheckBox* LogCheck() const { return m_check; }
    QLineEdit* PathEdit() const { return m_path; }
    const StatusPipeRead* PendingRead() const { return m_read.get(); }
    std::function<void()> onAnswer;

private:
    void AddRecords(const std::vector<LogRecord>& records);
    void OnAnswer();

    StatusSources& m_sources;
    QTreeWidget* m_list;
    QCheckBox* m_check;
    QLineEdit* m_path;
    std::vector<QIcon> m_icons;
    zk::TimerTarget m_timers;
    std::unique_ptr<StatusPipeRead> m_read;
    std::unique_ptr<class WaitCursor> m_waitCursor;
};
