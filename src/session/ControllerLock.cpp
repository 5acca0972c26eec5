#include "session/ControllerLock.h"

#include "platform/ProcessInfo.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QSysInfo>

namespace {

// A lock file whose holder cannot be read is being written this instant, or it is what a process
// killed between making it and writing it left behind; only the latter gets this old.
constexpr qint64 UnreadableDebrisMs = 5000;
// How long a stale lock's taking over waits for another program taking the same one over.
constexpr int TakeOverWaitMs = 100;

// Whether the lock at Path was left by a process that no longer runs (or is gone meanwhile); when
// it is held by a running one, Holder says which.
bool Stale(const QLockFile& Lock, const QString& Path, TLockHolder& Holder)
{
    qint64 pid = 0;
    QString host, program;
    const QFileInfo file(Path);
    if (!Lock.getLockInfo(&pid, &host, &program))
        return !file.exists() || file.lastModified().msecsTo(QDateTime::currentDateTime()) >= UnreadableDebrisMs;
    Holder = {program.toStdString(), pid, file.lastModified().toString("hh:mm").toStdString()};
    // A lock taken on another computer (a shared folder) cannot be judged from here. The process
    // is looked up rather than waited for: a killed program's lock is taken over at once, never
    // after a stale time, which could not tell a killed program from an hour-long plant update.
    const bool here = host.isEmpty() || host == QSysInfo::machineHostName();
    return here && !platform::ProcessAlive(pid, {});
}

} // namespace

TControllerLock::TControllerLock(std::unique_ptr<QLockFile> File) : fFile(std::move(File))
{
}

TControllerLock::~TControllerLock()
{
    if (fFile)
        fFile->unlock();
}

std::string TControllerLock::FileName(int32_t NAD)
{
    return QDir(QString::fromStdString(platform::RuntimeFolder()))
        .filePath("korvo-controller-" + QString::number(NAD) + ".lock")
        .toStdString();
}

std::unique_ptr<TControllerLock> TControllerLock::Take(int32_t NAD, TLockHolder& Holder)
{
    Holder = {};
    const QString path = QString::fromStdString(FileName(NAD));
    auto file = std::make_unique<QLockFile>(path);
    // Never stale by age: only a holder that no longer runs leaves a stale lock (see Stale).
    file->setStaleLockTime(0);
    const auto taken = [&file] { return std::unique_ptr<TControllerLock>(new TControllerLock(std::move(file))); };
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (file->tryLock(0))
            return taken();
        if (file->error() != QLockFile::LockFailedError) {
            file.reset(); // no lock file can be made here: the run goes on without one
            return taken();
        }
        if (!Stale(*file, path, Holder))
            return nullptr;
        // Of two programs that find the same stale lock, the one holding this guard removes it and
        // takes the lock; the other then finds it held by a running process.
        QLockFile guard(path + ".rmlock");
        if (!guard.tryLock(TakeOverWaitMs))
            continue;
        if (Stale(*file, path, Holder))
            file->removeStaleLockFile();
        if (file->tryLock(0))
            return taken();
    }
    return nullptr;
}

std::string LockHolderText(const TLockHolder& Holder)
{
    std::string text = Holder.Program.empty() ? "another program" : Holder.Program;
    if (Holder.Pid > 0)
        text += ", process " + std::to_string(Holder.Pid);
    if (!Holder.Since.empty())
        text += ", since " + Holder.Since;
    return text;
}

std::string ControllerInUseText(int32_t NAD, const std::string& IP, const std::string& By)
{
    return "controller " + std::to_string(NAD) + (IP.empty() ? std::string() : " (" + IP + ")") + " is in use by " +
           By;
}
