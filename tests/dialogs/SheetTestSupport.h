#pragma once
// Fakes and helpers of the property sheet tests: a page that records its
// life into a shared log and holds one integer edit, a way to act while a
// sheet runs its modal loop, and reading back what a page stored.

#include "app/RegistryHelpers.h"
#include "dialogs/CAppPropertyPage.h"
#include "dialogs/DataExchange.h"

#include <QApplication>
#include <QLineEdit>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

namespace zk::test {

class RecordingPage : public CAppPropertyPage {
public:
    static constexpr int kEditId = 1000;

    RecordingPage(QStringList& log, int tag, const QString& caption, const QString& topic)
        : CAppPropertyPage(tag, caption, topic)
        , m_log(log)
        , m_tag(QString::number(tag))
    {
    }

    QLineEdit* Edit() const { return m_edit; }
    int m_value = 0;

    bool OnInitDialog() override
    {
        m_log << QStringLiteral("init:") + m_tag;
        return CAppPropertyPage::OnInitDialog();
    }
    bool OnSetActive() override
    {
        m_log << QStringLiteral("active:") + m_tag;
        return CAppPropertyPage::OnSetActive();
    }
    bool OnKillActive() override
    {
        const bool left = CAppPropertyPage::OnKillActive();
        m_log << (left ? QStringLiteral("kill:") : QStringLiteral("refuse:")) + m_tag;
        return left;
    }
    void OnOK() override { m_log << QStringLiteral("ok:") + m_tag; }
    void OnCancel() override { m_log << QStringLiteral("cancel:") + m_tag; }

protected:
    void CreateControls() override
    {
        m_edit = new QLineEdit(this);
        m_edit->setObjectName(QString::number(kEditId));
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(m_edit);
    }
    void DoDataExchange(CDataExchange& dx) override { DDX_Text(dx, m_edit, m_value); }

private:
    QStringList& m_log;
    const QString m_tag;
    QLineEdit* m_edit = nullptr;
};

// Runs `act` once the modal loop of the next dialog is running.
inline void WhenModal(std::function<void()> act)
{
    QTimer::singleShot(0, qApp, std::move(act));
}

// The log entries that start with `prefix`.
inline QStringList Entries(const QStringList& log, const QString& prefix)
{
    QStringList found;
    for (const QString& entry : log) {
        if (entry.startsWith(prefix))
            found << entry;
    }
    return found;
}

// The number `name` stored under `key`; `fallback` when it or the key is
// missing.
inline DWORD StoredDword(const QString& key, const char* name, DWORD fallback = 0xDEAD)
{
    return GetRegDword(
        kRegistryRoot, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
}

// The text `name` stored under `key`; "<none>" when it or the key is missing.
inline QString StoredString(const QString& key, const char* name)
{
    return GetRegString(kRegistryRoot, key, QString::fromLatin1(name), QStringLiteral("<none>"),
        KeyOpen::ExistingOnly);
}

} // namespace zk::test
