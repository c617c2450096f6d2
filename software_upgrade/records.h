#pragma once

#include <QString>

// The names and words that pass between the agent's parts and into its files. The words
// that are stored or written out are read by the client as they are: they never change.

// The keys of a download job, the JSON object the manager hands to a worker (FileJob).
namespace JobKey {
constexpr char Path[] = "path"; // the file to write
constexpr char Url[] = "url";
constexpr char Md5[] = "md5";
constexpr char Sha256[] = "sha256";
constexpr char Size[] = "size";
constexpr char MaxSize[] = "maxSize";
constexpr char Patches[] = "patches"; // patches that make the file from an installed one
// True: the checked file stays under its staging name, for the caller to check further and
// then give it its own name (StagedTarget::commitStaged).
constexpr char KeepStaged[] = "keepStaged";
// The release and the policy's path of the file, which the resume record names it by.
constexpr char SoftwareId[] = "softwareId";
constexpr char Version[] = "version";
constexpr char File[] = "file";
} // namespace JobKey

// The resume record's "state": the end of the last attempt at the file it names, or
// "progressing" while one runs.
namespace ResumeState {
constexpr char Progressing[] = "progressing";
constexpr char Success[] = "success";
constexpr char HashError[] = "hash_error";
constexpr char OpenFileFail[] = "open_file_fail";
constexpr char WriteFail[] = "write_fail";
constexpr char NetworkErrorWord[] = "NetworkError";

// An attempt that the network layer ended with `code`.
inline QString NetworkError(int code)
{
    return QString("%1 = %2").arg(QLatin1String(NetworkErrorWord)).arg(code);
}

// A file whose transfer was cut off, by a kill or by the network, rather than finished or
// refused: the next update cycle continues it where the record says.
inline bool IsInterrupted(const QString &state)
{
    return state.contains(Progressing) || state.contains(NetworkErrorWord);
}
} // namespace ResumeState

// The update status in versionConfig.ini, which the client shows.
namespace UpdateStatus {
constexpr char Updating[] = "Updating";
constexpr char Success[] = "success";
constexpr char DownloadError[] = "download_error";
constexpr char PolicyDownloadError[] = "policy_download_error";
} // namespace UpdateStatus

// The words written to the parent at the end of an update cycle.
namespace ParentWord {
constexpr char Force[] = "force";
constexpr char UpdateSuccess[] = "Update_Success";
} // namespace ParentWord

// How a download attempt ended, as DownWorkFinished carries it.
namespace Attempt {
enum Outcome : int {
    Complete = 1,
    Broken = 0, // resumable from where it stopped
    Failed = -1,
};
} // namespace Attempt
