#include "pellix_print/printing/attempt_journal.h"

#include "pellix_print/printing/label_image.h"
#include "pellix_print/printing/operation.h"

#include <system_error>
#include <vector>

namespace pellix::printing {

std::string attemptRecordText(std::string_view attemptId, std::string_view state,
                              std::uint32_t bytes, std::string_view digest) {
    std::string record = "{\"id\":\"";
    record += attemptId;
    record += "\",\"state\":\"";
    record += state;
    record += "\",\"bytes\":";
    record += std::to_string(bytes);
    record += ",\"encoder\":\"";
    record += kEncoderTag;
    record += "\",\"streamSHA256\":\"";
    record += digest;
    record += "\"}";
    return record;
}

void AttemptJournal::writeAttemptRecord(const std::string& attemptId, std::string_view state,
                                        std::uint32_t bytes, std::string_view digest) {
    // 1-2. The folder and every missing parent. A folder made here is only an entry of its
    // parent until that parent reaches the disk: each such parent is flushed, so the record of
    // the first print survives a power cut on any file system.
    const std::filesystem::path folder = folder_();
    const auto creationFailure = [](const std::filesystem::path& where,
                                    const std::error_code& error) {
        return OperationError("Création du dossier « " + where.string() + " » impossible : " +
                              systemErrorDescription(error, "creating " + where.string()));
    };
    std::vector<std::filesystem::path> missing; // the deepest first
    std::error_code error;
    for (std::filesystem::path step = folder;
         !step.empty() && !std::filesystem::exists(step, error) && !error;
         step = step.parent_path()) {
        missing.push_back(step);
        if (step == step.parent_path()) {
            break;
        }
    }
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw creationFailure(folder, error);
    }
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
        const std::filesystem::path parent = made->has_parent_path() ? made->parent_path() : ".";
        if (const std::error_code flushed = files_.flushFolder(parent)) {
            throw creationFailure(*made, flushed);
        }
    }
    // 3-5. The whole record in the temporary file, on the disk.
    const std::filesystem::path temporary = folder / (attemptId + ".tmp");
    switch (files_.writeFile(temporary, attemptRecordText(attemptId, state, bytes, digest))) {
    case DurableFiles::WriteResult::written:
        break;
    case DurableFiles::WriteResult::notCreated:
        throw OperationError(text::kAttemptNotRecorded);
    case DurableFiles::WriteResult::notConfirmed:
        throw OperationError(text::kAttemptNotConfirmed);
    }
    // 6. Onto the record, the rename itself on the disk too. A temporary file left behind says
    // that this write did not complete.
    if (!files_.replaceFile(temporary, folder / (attemptId + ".json"))) {
        throw OperationError(text::kAttemptNotConfirmed);
    }
}

} // namespace pellix::printing
