#pragma once
// CVideoFiltersDlg: the modal dialog "Video Filters". It edits a camera's
// list of video filters (catalogue ids, sources/VideoFilters.h): add, remove,
// reorder, and the chosen filter's properties. CAddVideoFilterDlg, "Add Video
// Filter", offers the catalogue's filters not in the list. CVideoFilterPropsDlg
// shows one filter's options (numbers as spin boxes within their range, flags
// as check boxes, named constants as lists, each named by its option name).
//
// Threading: GUI thread only. Changed options reach a running camera's
// capture thread through its filter chain's PostOptions.

#include "sources/VideoFilters.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class CCameraWnd;
class QDialogButtonBox;
class QListWidget;
class QPushButton;

// The properties of one filter: OK and Apply hand the options that changed
// since the last OK or Apply to `apply`.
class CVideoFilterPropsDlg : public QDialog {
public:
    using ApplyFn = std::function<void(const zk::vfilters::Options& changed)>;
    CVideoFilterPropsDlg(const zk::vfilters::CatalogueEntry& entry,
        const zk::vfilters::Options& current, ApplyFn apply, QWidget* parent = nullptr);

    // Every option's value as the controls show it.
    zk::vfilters::Options Values() const;
    void Apply();
    QDialogButtonBox* Buttons() const { return m_buttons; }

private:
    const zk::vfilters::CatalogueEntry& m_entry;
    ApplyFn m_apply;
    zk::vfilters::Options m_applied;
    std::vector<QWidget*> m_controls;
    QDialogButtonBox* m_buttons = nullptr;
};

class CAddVideoFilterDlg : public QDialog {
public:
    static constexpr int kListId = 1092;

    // `current`: the caller's list, whose ids are not offered.
    explicit CAddVideoFilterDlg(const QStringList& current, QWidget* parent = nullptr);

    // The ids in line order.
    const QStringList& Candidates() const { return m_candidates; }
    QListWidget* List() const { return m_list; }
    QPushButton* OkButton() const { return m_ok; }
    // The chosen id (after OK).
    QString m_chosen;

private:
    void OnOK();

    QStringList m_candidates;
    QListWidget* m_list = nullptr;
    QPushButton* m_ok = nullptr;
};

class CVideoFiltersDlg : public QDialog {
public:
    static constexpr int kListId = 1092;
    static constexpr int kAddId = 3;
    static constexpr int kPropertiesId = 4;
    static constexpr int kMoveUpId = 7;
    static constexpr int kMoveDownId = 6;
    static constexpr int kRemoveId = 5;
    static constexpr int kHelpId = 1248;
    static constexpr const char* kHelpTopic = "::/video.htm#filters";

    struct Services {
        // "Add...": the chosen id, or empty (empty: CAddVideoFilterDlg).
        std::function<QString(QWidget* owner, const QStringList& current)> add;
        // "Properties..." of `id` on the camera (empty: the properties dialog
        // at 30, 30, its values stored and posted to the running filter).
        std::function<void(QWidget* owner, CCameraWnd& camera, const QString& id)> properties;
        // Opens a help topic (empty: the program's help).
        std::function<void(const QString& topic)> help;
    };

    CVideoFiltersDlg(
        CCameraWnd* camera, const QStringList& filters, QWidget* parent = nullptr, Services s = {});

    void OnAdd();
    void OnRemove();
    void OnMoveUp();
    void OnMoveDown();
    void OnProperties();
    void UpdateButtons();

    // The list as edited (the caller takes it after OK).
    const QStringList& Filters() const { return m_filters; }
    QListWidget* List() const { return m_list; }

    // The line of an id: the filter's name, else the id itself.
    static QString LineText(const QString& id);

private:
    void Fill();
    void Move(int by);

    CCameraWnd* m_camera;
    QStringList m_filters;
    Services m_services;
    QListWidget* m_list = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_properties = nullptr;
    QPushButton* m_moveUp = nullptr;
    QPushButton* m_moveDown = nullptr;
    QPushButton* m_remove = nullptr;
};

// What OK and Apply of a filter's properties do for a camera: the changed
// values stored under "<camera key>\VFilterOptions\<id>" and posted to the
// last filter of `id` that `chain` runs. The index posted to, -1 for none
// (null chain, or the id not running: stored only).
int StoreAndPostFilterOptions(const QString& root, const QString& cameraKey, const QString& id,
    const std::shared_ptr<zk::vfilters::VideoFilterChain>& chain,
    const zk::vfilters::Options& changed);

// The properties of `id` for `camera`: the dialog at 30, 30 from `owner`,
// seeded with the stored options; OK and Apply store the changed values
// under the camera's key and post them to the running filter (the last
// running filter of that id), which applies them before its next picture.
void ShowVideoFilterProperties(QWidget* owner, CCameraWnd& camera, const QString& id);
