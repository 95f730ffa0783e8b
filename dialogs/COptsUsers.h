#pragma once
// COptsUsers: the options sheet's "Users" page, the accounts of the web
// server under "server\users", edited with CEditUserDlg.
//
// Threading: GUI thread only.

#include "dialogs/CEditUserDlg.h"
#include "dialogs/COptsEntryList.h"

class COptsUsers : public COptsEntryList {
public:
    static constexpr int kDialogId = 451;

    // `services` go to every CEditUserDlg (its name check excepted, which
    // the page supplies).
    explicit COptsUsers(EntryListHooks hooks = {}, EditUserServices services = {});

protected:
    QStringList ColumnTexts(const QString& name) const override;
    std::optional<QString> RunEntryDialog(const QString& name, bool isNew) override;
    bool WriteEntry(const QString& keyPath) override;

private:
    EditUserServices m_services;
    // The values of the last dialog closed with OK.
    QString m_password;
    int m_admin = 0;
    int m_remoteAudio = 1;
    int m_useGroups = 0;
    QString m_selGroups;
    int m_soundOnConnect = 0;
    QString m_connectPath;
};
