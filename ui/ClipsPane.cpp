#include "ui/ClipsPane.h"

#include "app/ClipCommandPaths.h"
#include "app/RegistryHelpers.h"
#include "app/ZorvKelmApp.h"

CClipsPane::CClipsPane()
{
    setObjectName(QString::number(kControlId));
    RegisterClipsPane(this);
}

CClipsPane::~CClipsPane()
{
    UnregisterClipsPane(this);
    // The storage manager's destructor stops and joins its threads.
    m_storage.reset();
}

ClipStorageFolders CClipsPane::ReadFolders()
{
    ClipStorageFolders folders;
    folders.newFolder = NewClipsFolder();
    folders.storageFolder = StorageClipsFolder();
    GetUncPath(folders.newFolder);
    GetUncPath(folders.storageFolder);
    folders.ftpBackupOn
        = GetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("ftpbackup"), 0) != 0;
    return folders;
}

bool CClipsPane::Create(QWidget* parent)
{
    setParent(parent);
    setFocusPolicy(Qt::StrongFocus);
    if (!m_storage) {
        // Without an application object (a window test) nothing runs.
        CZorvKelmApp* app = ZkAppOrNull();
        ClipStorageServices services;
        services.index = app ? app->ClipIndex() : nullptr;
        const bool run = app && !app->consoleMode;
        m_storage = std::make_unique<CClipStorage>(std::move(services), ReadFolders(),
            run ? CClipStorage::Threads::Start : CClipStorage::Threads::None);
    }
    show();
    return true;
}

void CClipsPane::ReloadFolders()
{
    if (m_storage)
        m_storage->SetFolders(ReadFolders());
}

bool CClipsPane::ThreadsStopped()
{
    if (!m_storage)
        return true;
    m_storage->StopThreads();
    return m_storage->ThreadsStopped();
}

void CClipsPane::QueueFileCommand(const QString& path, uint32_t commandId)
{
    if (m_storage)
        m_storage->QueueFileCommand(path, commandId);
}

void CClipsPane::QueueFtpBackup(const QString& path)
{
    if (m_storage)
        m_storage->QueueFtpBackup(path);
}

void CClipsPane::RemoveFtpBackup(const QString& path)
{
    if (m_storage)
        m_storage->RemoveFtpBackup(path);
}

void CClipsPane::RenameFtpBackup(const QString& oldPath, const QString& newPath)
{
    if (m_storage)
        m_storage->RenameFtpBackup(oldPath, newPath);
}

bool CClipsPane::IsInNewFolder(const QString& path)
{
    return m_storage ? m_storage->IsInNewFolder(path) : IsInNewClipsFolder(path);
}
