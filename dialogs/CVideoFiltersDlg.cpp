/*
 * Edits a camera's filter list in a working copy, so nothing reaches the caller until it reads the
 * list back after OK. The list window swaps its subdialogs and help through a set of callbacks,
 * filling in the built-in ones where none are given. Each edit changes the id list first, then
 * rebuilds the list widget from it and then refreshes the buttons, so a widget row is also an
 * index into the ids. Filter options take another path: the properties dialog compares its
 * controls with the values last applied, and only the differences are stored and posted to the
 * running chain, without waiting for the list window's OK.
 */
#include "dialogs/CVideoFiltersDlg.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "camera/CameraStartParts.h"
#include "camera/CameraWnd.h"
#include "camera/DeviceCaptureGraph.h"
#include "dialogs/CAppPropertySheet.h"
#include "dialogs/CameraPage.h"
#include "ui/MainFrame.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

using namespace zk::vfilters;

namespace {

using zk::pages::Id;

// A linear search that returns the first entry whose name matches, case included. An entry with an
// empty value still counts as found; the fallback is only for a missing name.
QString ValueOf(const Options& options, const char* name, const QString& fallback)
{
    for (const auto& [n, v] : options)
        if (n == QLatin1String(name))
            return v;
    return fallback;
}

} // namespace

// ---------------------------------------------------------------------------
// Properties

CVideoFilterPropsDlg::CVideoFilterPropsDlg(
    const CatalogueEntry& entry, const Options& current, ApplyFn apply, QWidget* parent)
    : QDialog(parent)
    , m_entry(entry)
    , m_apply(std::move(apply))
{
    setObjectName(QStringLiteral("CVideoFilterPropsDlg"));
    setWindowTitle(QStringLiteral("%1 Properties").arg(QLatin1String(entry.name)));
    setFont(CAppPropertySheet::DialogFont());
    // Normalised before the controls are filled, so each one starts from a value in the form the
    // catalogue entry expects.
    const Options values = NormaliseOptions(entry, current);
    auto* form = new QFormLayout;
    for (const OptionSpec& option : entry.options) {
        const QString fallback = NormaliseValue(option, QString::number(option.fallback, 'g', 12));
        const QString value = ValueOf(values, option.name, fallback);
        QWidget* control = nullptr;
        switch (option.kind) {
        case OptionKind::Double: {
            auto* spin = new QDoubleSpinBox(this);
            spin->setDecimals(3);
            spin->setRange(option.min, option.max);
            // Ranges wider than 20 step by whole units, the rest by hundredths: 0 to 255 steps by
            // 1.0, while 0 to 1, or a span of exactly 20, steps by 0.01.
            spin->setSingleStep((option.max - option.min) > 20 ? 1.0 : 0.01);
            spin->setValue(value.toDouble());
            control = spin;
            break;
        }
        case OptionKind::Int: {
            auto* spin = new QSpinBox(this);
            spin->setRange(int(option.min), int(option.max));
            spin->setValue(value.toInt());
            control = spin;
            break;
        }
        case OptionKind::Bool: {
            auto* check = new QCheckBox(this);
            check->setChecked(value == QLatin1String("1"));
            control = check;
            break;
        }
        case OptionKind::Choice: {
            auto* list = new QComboBox(this);
            for (const char* choice : option.choices)
                list->addItem(QLatin1String(choice));
            const int at = list->findText(value);
            // For a choice the fallback is an index into the choices. It is used when the value
            // matches none of their texts, as findText then gives -1.
            list->setCurrentIndex(at >= 0 ? at : int(option.fallback));
            control = list;
            break;
        }
        }
        control->setObjectName(QLatin1String(option.name));
        form->addRow(QLatin1String(option.label) + QLatin1Char(':'), control);
        // Added in the order of the entry's options, one control for each. Values() pairs the two
        // by index, so both orders must stay the same.
        m_controls.push_back(control);
    }
    if (entry.options.empty())
        form->addRow(new QLabel(QStringLiteral("This filter has no settings."), this));
    m_buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    // OK applies before it closes. Cancel only closes, so changes already sent with Apply stay in
    // force.
    connect(m_buttons, &QDialogButtonBox::accepted, this, [this] {
        Apply();
        accept();
    });
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this,
        [this] { Apply(); });
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_buttons);
    // The baseline is read back from the controls, not taken from the options passed in. A spin
    // box may round what it is given (0.12345 shows as 0.123 with three decimals), and that
    // rounding must not count as a user's change when OK is pressed untouched.
    m_applied = Values();
}

// Finds each control's kind by casting, turns its state into text and normalises that like a
// stored value, so that Apply() can compare plain strings. The result follows the order of the
// entry's options.
Options CVideoFilterPropsDlg::Values() const
{
    Options values;
    for (size_t i = 0; i < m_entry.options.size(); ++i) {
        const OptionSpec& option = m_entry.options[i];
        QWidget* control = m_controls[i];
        QString text;
        if (auto* d = qobject_cast<QDoubleSpinBox*>(control))
            text = QString::number(d->value(), 'g', 12);
        else if (auto* n = qobject_cast<QSpinBox*>(control))
            text = QString::number(n->value());
        else if (auto* c = qobject_cast<QCheckBox*>(control))
            text = c->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
        else if (auto* l = qobject_cast<QComboBox*>(control))
            text = l->currentText();
        values.emplace_back(QLatin1String(option.name), NormaliseValue(option, text));
    }
    return values;
}

// Compares by index, which works because Values() gives the same order each time. If one of three
// options goes from 1 to 2, Apply hands over that option alone; pressing OK next finds no
// difference and makes no call. The baseline moves forward even when no callback is set.
void CVideoFilterPropsDlg::Apply()
{
    const Options now = Values();
    Options changed;
    for (size_t i = 0; i < now.size(); ++i)
        if (i >= m_applied.size() || m_applied[i].second != now[i].second)
            changed.push_back(now[i]);
    m_applied = now;
    if (!changed.empty() && m_apply)
        m_apply(changed);
}

int StoreAndPostFilterOptions(const QString& root, const QString& cameraKey, const QString& id,
    const std::shared_ptr<VideoFilterChain>& chain, const Options& changed)
{
    // Stored before the chain is looked at, so the values are kept even when no chain is running.
    WriteVideoFilterOptions(root, cameraKey, id, changed);
    if (!chain)
        return -1;
    const QStringList& running = chain->RunningIds();
    // Searched from the end so that the last duplicate wins: with running ids a, b, a and the id
    // a, the options go to index 2 and 2 is returned.
    for (int i = int(running.size()) - 1; i >= 0; --i) {
        if (running[i].compare(id, Qt::CaseInsensitive) == 0) {
            chain->PostOptions(i, changed);
            return i;
        }
    }
    return -1;
}

// Does nothing for an id the catalogue does not know, since there would be no options to show. The
// registry root and camera key are read once, before the dialog opens, while the callback looks up
// the graph afresh at each OK or Apply. The callback holds the camera by reference, so the camera
// must outlive the modal call.
void ShowVideoFilterProperties(QWidget* owner, CCameraWnd& camera, const QString& id)
{
    const CatalogueEntry* entry = FindEntry(id);
    if (!entry)
        return;
    const QString root = CameraAppRoot();
    const QString key = camera.Engine()->KeyPath();
    CVideoFilterPropsDlg dialog(
        *entry, ReadVideoFilterOptions(root, key, id),
        [&camera, root, key, id](const Options& changed) {
            // The running filter as it is now: the camera may have restarted
            // while the dialog was open.
            CCaptureGraph* graph = camera.CaptureGraph().DeviceGraph();
            StoreAndPostFilterOptions(
                root, key, id, graph ? graph->FilterChain() : nullptr, changed);
        },
        owner);
    // An offset from the owner's frame, not a screen position: an owner at 100, 200 puts the
    // dialog at 130, 230. Without an owner the placement is left to Qt.
    if (owner)
        dialog.move(owner->frameGeometry().topLeft() + QPoint(30, 30));
    dialog.exec();
}

// ---------------------------------------------------------------------------
// Add Video Filter

CAddVideoFilterDlg::CAddVideoFilterDlg(const QStringList& current, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("CAddVideoFilterDlg"));
    setWindowTitle(QStringLiteral("Add Video Filter"));
    setFont(CAppPropertySheet::DialogFont());
    m_list = new QListWidget(this);
    m_list->setObjectName(Id(kListId));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(Id(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(Id(2));
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list);
    layout->addWidget(buttons);

    m_ok->setEnabled(false);
    // The list is sorted by name; the ids follow their lines.
    std::vector<const CatalogueEntry*> offered;
    for (const CatalogueEntry& entry : Catalogue()) {
        // Ids are compared without regard to case, so a listed id spelled in other case still
        // keeps its filter out of the offer.
        const bool listed = std::any_of(current.begin(), current.end(), [&](const QString& id) {
            return id.compare(QLatin1String(entry.id), Qt::CaseInsensitive) == 0;
        });
        if (!listed)
            offered.push_back(&entry);
    }
    // The sort is by the displayed name in the user's locale; filters with equal names keep their
    // catalogue order.
    std::stable_sort(offered.begin(), offered.end(), [](const auto* a, const auto* b) {
        return QString::localeAwareCompare(QLatin1String(a->name), QLatin1String(b->name)) < 0;
    });
    // Names and ids are appended in the same pass after sorting, so a row number in the list picks
    // the matching id in OnOK().
    for (const CatalogueEntry* entry : offered) {
        m_list->addItem(QLatin1String(entry->name));
        m_candidates << QLatin1String(entry->id);
    }
    connect(m_list, &QListWidget::currentRowChanged, this,
        [this](int row) { m_ok->setEnabled(row >= 0); });
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this] { OnOK(); });
}

// Reached from the OK button and from a double click. Without a valid row the dialog stays open;
// otherwise the id is set before accept(), so it is ready when exec() returns.
void CAddVideoFilterDlg::OnOK()
{
    const int row = m_list->currentRow();
    if (row < 0 || row >= m_candidates.size())
        return;
    m_chosen = m_candidates[row];
    accept();
}

// ---------------------------------------------------------------------------
// Video Filters

CVideoFiltersDlg::CVideoFiltersDlg(
    CCameraWnd* camera, const QStringList& filters, QWidget* parent, Services s)
    : QDialog(parent)
    , m_camera(camera)
    , m_filters(filters)
    , m_services(std::move(s))
{
    // Empty callbacks are replaced here, so the handlers can call them without testing.
    if (!m_services.add) {
        m_services.add = [](QWidget* owner, const QStringList& current) {
            CAddVideoFilterDlg dialog(current, owner);
            // Cancelling gives an empty id, which OnAdd() takes as "no change".
            return dialog.exec() == QDialog::Accepted ? dialog.m_chosen : QString();
        };
    }
    if (!m_services.properties)
        m_services.properties = ShowVideoFilterProperties;
    if (!m_services.help)
        m_services.help = OpenHelpTopic;
    setObjectName(QStringLiteral("CVideoFiltersDlg"));
    setWindowTitle(QStringLiteral("Video Filters"));
    setFont(CAppPropertySheet::DialogFont());

    m_list = new QListWidget(this);
    m_list->setObjectName(Id(kListId));
    const auto button = [this](const char* text, int id) {
        auto* b = new QPushButton(QLatin1String(text), this);
        b->setObjectName(Id(id));
        // Qt makes push buttons in a dialog auto-default, so Enter could press one of these when
        // it has the focus. Turning that off leaves Enter to the dialog's own default button.
        b->setAutoDefault(false);
        return b;
    };
    m_add = button("Add...", kAddId);
    m_properties = button("Properties...", kPropertiesId);
    m_moveUp = button("Move Up", kMoveUpId);
    m_moveDown = button("Move Down", kMoveDownId);
    m_remove = button("Remove", kRemoveId);
    auto* buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(Id(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(Id(2));
    buttons->button(QDialogButtonBox::Help)->setObjectName(Id(kHelpId));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this,
        [this] { m_services.help(QString::fromLatin1(kHelpTopic)); });

    auto* grid = new QGridLayout;
    // The list spans six rows, but the buttons fill only rows 0 to 4. The empty row 5 takes the
    // spare height and keeps the buttons together at the top.
    grid->addWidget(m_list, 0, 0, 6, 1);
    int row = 0;
    for (QPushButton* b : {m_add, m_properties, m_moveUp, m_moveDown, m_remove})
        grid->addWidget(b, row++, 1);
    grid->setRowStretch(5, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(buttons);

    connect(m_add, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(m_properties, &QPushButton::clicked, this, [this] { OnProperties(); });
    connect(m_moveUp, &QPushButton::clicked, this, [this] { OnMoveUp(); });
    connect(m_moveDown, &QPushButton::clicked, this, [this] { OnMoveDown(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { OnRemove(); });
    // Both signals are needed because the button state depends on the current row and on the
    // selection, and either can change without the other.
    connect(m_list, &QListWidget::currentRowChanged, this, [this] { UpdateButtons(); });
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });

    Fill();
    UpdateButtons();
}

// An id missing from the catalogue is shown as it is, so such a line can still be seen, moved and
// removed.
QString CVideoFiltersDlg::LineText(const QString& id)
{
    const CatalogueEntry* entry = FindEntry(id);
    return entry ? QLatin1String(entry->name) : id;
}

// Rebuilds the widget from the ids and leaves no line selected. Signals are blocked so that
// UpdateButtons() does not run on a half-filled list; callers must therefore call it themselves
// afterwards.
void CVideoFiltersDlg::Fill()
{
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    for (const QString& id : m_filters)
        m_list->addItem(LineText(id));
    m_list->setCurrentRow(-1);
    m_list->clearSelection();
}

void CVideoFiltersDlg::UpdateButtons()
{
    const int count = m_list->count();
    // A Qt list can have a current row with nothing selected, for instance after taking the focus.
    // Such a row counts as none here and in the handlers, so buttons and actions agree.
    const int row = m_list->selectedItems().isEmpty() ? -1 : m_list->currentRow();
    m_moveUp->setEnabled(row > 0);
    m_remove->setEnabled(row >= 0);
    // With three lines, row 0 can only move down and row 2 only up; a single line can do neither
    // but can still be removed.
    m_moveDown->setEnabled(row >= 0 && row < count - 1);
    m_properties->setEnabled(row >= 0 && m_camera);
}

void CVideoFiltersDlg::OnAdd()
{
    const QString id = m_services.add(this, m_filters);
    if (id.isEmpty())
        return;
    // The new id goes to the end of the list as returned. Leaving out ids already listed is up to
    // the add callback, which gets the current list for that.
    m_filters << id;
    Fill();
    UpdateButtons();
}

void CVideoFiltersDlg::OnRemove()
{
    const int row = m_list->selectedItems().isEmpty() ? -1 : m_list->currentRow();
    if (row < 0 || row >= m_filters.size())
        return;
    m_filters.removeAt(row);
    Fill();
    UpdateButtons();
}

// Moves the selected filter by `by` places, or does nothing at either end: with A, B, C and row 2,
// -1 gives A, C, B. The row is tested as well as the target, because no selection (-1) plus 1
// would give the valid target 0.
void CVideoFiltersDlg::Move(int by)
{
    const int row = m_list->selectedItems().isEmpty() ? -1 : m_list->currentRow();
    const int to = row + by;
    if (row < 0 || row >= m_filters.size() || to < 0 || to >= m_filters.size())
        return;
    m_filters.move(row, to);
    Fill();
    UpdateButtons();
}

void CVideoFiltersDlg::OnMoveUp()
{
    Move(-1);
}

void CVideoFiltersDlg::OnMoveDown()
{
    Move(1);
}

// Works on the camera, not on the edited list: with the default callback, options applied there
// are stored at once, and cancelling this dialog does not undo them. Without a camera there is
// nothing to edit.
void CVideoFiltersDlg::OnProperties()
{
    const int row = m_list->selectedItems().isEmpty() ? -1 : m_list->currentRow();
    if (row < 0 || row >= m_filters.size() || !m_camera)
        return;
    m_services.properties(this, *m_camera, m_filters[row]);
}
