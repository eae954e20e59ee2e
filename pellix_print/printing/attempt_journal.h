#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace pellix::printing {

namespace text {
inline constexpr const char* kAttemptNotRecorded =
    "Impossible d’enregistrer la tentative avant impression.";
inline constexpr const char* kAttemptNotConfirmed =
    "L’enregistrement de la tentative n’a pas pu être confirmé.";
} // namespace text

// The one-line record of a print attempt: {"id":…,"state":…,"bytes":…,"encoder":…,
// "streamSHA256":…}, ASCII, no spaces, no line end. No value needs escaping.
std::string attemptRecordText(std::string_view attemptId, std::string_view state,
                              std::uint32_t bytes, std::string_view digest);

// The file steps of the journal that must survive a power cut.
class DurableFiles {
public:
    enum class WriteResult {
        written,      // every byte is on the disk and the file is closed
        notCreated,   // the file could not be created (or replaced) for writing
        notConfirmed, // writing or flushing failed; the file stays as it is
    };
    virtual ~DurableFiles() = default;
    // Creates the file (replacing one of that name) for writing only, writes all of `content`
    // in one write, flushes it to the disk and closes it.
    virtual WriteResult writeFile(const std::filesystem::path& file, std::string_view content) = 0;
    // Renames `from` onto `to`, replacing it, and flushes the folder so that the rename itself
    // is on the disk when this answers true.
    virtual bool replaceFile(const std::filesystem::path& from,
                             const std::filesystem::path& to) = 0;
    // Flushes the folder itself to the disk, so that an entry just made in it (a folder) is
    // there after a power cut. Answers the system's error, or none.
    virtual std::error_code flushFolder(const std::filesystem::path& folder) = 0;
};

// Records every print attempt as "<attempt id>.json" in its folder, written through "<attempt
// id>.tmp" so that a record on disk is always complete. Nothing reads the records back.
class AttemptJournal {
public:
    // `folder` is looked up at each write (the per-user data folder can move between runs);
    // it may raise a platform failure.
    AttemptJournal(std::function<std::filesystem::path()> folder, DurableFiles& files)
        : folder_(std::move(folder))
        , files_(files) {}

    // Writes or replaces the attempt's record, creating the folder and its missing parents (each
    // recorded on the disk in its own parent). Fails with an OperationError: the folder's
    // creation error, text::kAttemptNotRecorded or text::kAttemptNotConfirmed.
    void writeAttemptRecord(const std::string& attemptId, std::string_view state,
                            std::uint32_t bytes, std::string_view digest);

private:
    std::function<std::filesystem::path()> folder_;
    DurableFiles& files_;
};

} // namespace pellix::printing
