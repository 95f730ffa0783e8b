/*
 * Edits nine texts, one line edit each, stored under the value names that ValueName builds.
 * OnInitDialog fills m_macros, DoDataExchange moves the texts to and from the edits and checks
 * their length, and OnOK writes all nine, changed or not. The event filter remembers the edit that
 * had the focus, because the file button needs a target after the click has moved the focus away.
 */
#include "dialogs/COptsMacros.h"

#include "app/RegistryHelpers.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "res/strings/StringTable.h"

#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Named;

namespace {

const QString kMacrosSection = QStringLiteral("Macros");

// Index 0 gives "%1" and index 8 gives "%9"; the text serves as both the value's name and the
// row's label.
QString ValueName(int index)
{
    return QStringLiteral("%") + QString::number(index + 1);
}

QString ChooseMacroFile(QWidget* parent)
{
    QFileDialog dialog(parent, zk::LoadString(COptsMacros::kIdsMacroFile), QStringLiteral("/"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // A name typed without a suffix gets ".txt".
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return QFileInfo(dialog.selectedFiles().first()).absoluteFilePath();
}

} // namespace

COptsMacros::COptsMacros(FileChooser chooser)
    : CAppPropertyPage(kDialogId, QStringLiteral("Macros"), QStringLiteral("::/Options.htm#MACROS"))
    , m_chooser(chooser ? std::move(chooser) : FileChooser(ChooseMacroFile))
{
    setObjectName(QStringLiteral("COptsMacros"));
}

void COptsMacros::CreateControls()
{
    auto* grid = new QGridLayout;
    for (int i = 0; i < kMacroCount; ++i) {
        m_edits[size_t(i)] = Named(new QLineEdit(this), kEditIds[size_t(i)]);
        m_edits[size_t(i)]->installEventFilter(this);
        grid->addWidget(new QLabel(ValueName(i), this), i, 0);
        grid->addWidget(m_edits[size_t(i)], i, 1);
    }
    m_setToFile = Named(new QPushButton(QStringLiteral("Set to file..."), this), kSetToFileId);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_setToFile);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    layout->addStretch(1);
    connect(m_setToFile, &QPushButton::clicked, this, [this] { OnSetToFile(); });
}

// Only watches: the event goes on to the base class in every case, and m_lastFocused keeps its
// edit after the focus has left it.
bool COptsMacros::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn) {
        for (QLineEdit* edit : m_edits) {
            if (watched == edit)
                m_lastFocused = edit;
        }
    }
    return CAppPropertyPage::eventFilter(watched, event);
}

void COptsMacros::DoDataExchange(CDataExchange& dx)
{
    for (int i = 0; i < kMacroCount; ++i) {
        QLineEdit* edit = m_edits[size_t(i)];
        QString& value = m_macros[size_t(i)];
        // The limit comes before the text, since a line edit cuts text to its current maximum. A
        // stored text of 300 characters raises the limit to 300, and the save still tests against
        // 255.
        if (!dx.m_bSaveAndValidate) {
            // A longer stored text is shown whole, so that OK refuses it
            // rather than cutting it short unseen.
            edit->setMaxLength(std::max(kMaxChars, int(value.size())));
            DDX_Text(dx, edit, value);
            continue;
        }
        DDX_Text(dx, edit, value);
        DDV_MaxChars(dx, edit, value, kMaxChars);
    }
}

bool COptsMacros::OnInitDialog()
{
    for (int i = 0; i < kMacroCount; ++i) {
        // A missing value shows as "Macro1" to "Macro9", and OK then stores that text.
        m_macros[size_t(i)] = GetRegString(kRegistryRoot, kMacrosSection, ValueName(i),
            QStringLiteral("Macro%1").arg(i + 1), KeyOpen::ExistingOnly);
    }
    return CAppPropertyPage::OnInitDialog();
}

void COptsMacros::OnSetToFile()
{
    // Until an edit has had the focus there is no target, so the chooser is not opened.
    if (!m_lastFocused)
        return;
    const QString path = m_chooser(this);
    if (!path.isEmpty())
        m_lastFocused->setText(QStringLiteral("file://") + path);
}

void COptsMacros::OnOK()
{
    for (int i = 0; i < kMacroCount; ++i)
        SetRegString(kRegistryRoot, kMacrosSection, m_macros[size_t(i)], ValueName(i));
}
