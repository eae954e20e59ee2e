#include "pellix_print/printing/attempt_journal.h"

#include "pellix_print/printing/label_image.h"
#include "pellix_print/printing/operation.h"

#include <system_error>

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
    // 1-2. The folder and every missing parent.
    const std::filesystem::path folder = folder_();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw OperationError("Création du dossier « " + folder.string() +
                             " » impossible : " + error.message());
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
