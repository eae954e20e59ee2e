// The texts that native failures answer to the application: French for a person, with the
// library's own words written to standard error for support.

#include "pellix_print/printing/label_image.h"
#include "pellix_print/printing/operation.h"
#include "pellix_print/printing/tspl_reader.h"
#include "pellix_print/printing/usb_printer.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <system_error>

namespace pellix::printing {
namespace {

// Expected for failures without a French description of their own, here the TSPL reader's error
// and bad_alloc.
constexpr const char* kUnfinished =
    "L’opération n’a pas pu être terminée. Vérifier l’état avant de relancer.";

// Flags library English such as errno messages, the TSPL error prefix, bad_alloc or common English
// words; " the " and " not " are padded with spaces so they do not match inside longer words.
bool readsEnglish(const std::string& text) {
    for (const char* word : {"No such", "Permission", "denied", "Resource", "TSPL error",
                             "bad_alloc", "Windows", " the ", " not "}) {
        if (text.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Stderr is captured around each translation: the shown text must equal the expected French,
// contain no English, and when a case has library words these must appear in the log but not in
// the shown text. The EHOSTDOWN case shows an unlisted error number gets the unexpected-error
// wording with its number.
TEST(OperationFailureText, EveryFailureReadsInFrenchWithTheLibraryWordsInTheLog) {
    struct Case {
        const char* source;
        std::exception_ptr failure;
        std::string libraryWords; // empty: the failure has no words of a library
        std::string shown;
    };
    const std::filesystem::filesystem_error missing(
        "file_size", std::filesystem::path("/nonexistent/label.pdf"),
        std::make_error_code(std::errc::no_such_file_or_directory));
    const std::vector<Case> cases = {
        {"system error", std::make_exception_ptr(std::system_error(EACCES, std::system_category())),
         std::system_category().message(EACCES),
         "Opération système impossible : accès refusé (erreur système 13)."},
        {"generic error",
         std::make_exception_ptr(std::system_error(EBUSY, std::generic_category())),
         std::generic_category().message(EBUSY),
         "Opération système impossible : ressource occupée par un autre programme (erreur "
         "système 16)."},
        {"an error number nobody expects",
         std::make_exception_ptr(std::system_error(EHOSTDOWN, std::generic_category())),
         std::generic_category().message(EHOSTDOWN),
         "Opération système impossible : erreur système inattendue (erreur système 112)."},
        {"file system", std::make_exception_ptr(missing), missing.what(),
         "Opération système impossible : fichier ou dossier introuvable (erreur système 2)."},
        {"label engine", std::make_exception_ptr(PlatformFailure(LabelEngineStep::renderPage)), "",
         "Opération système impossible : le moteur PDF n’a pas pu dessiner la page."},
        {"TSPL reader", std::make_exception_ptr(TsplError("TSPL error at byte 4: bad command")),
         "TSPL error at byte 4: bad command", kUnfinished},
        {"memory", std::make_exception_ptr(std::bad_alloc()), std::bad_alloc().what(), kUnfinished},
        {"USB", std::make_exception_ptr(UsbFailure(EBUSY)), "",
         "Connexion USB indisponible (erreur système 16). Vérifier le câble, l’alimentation et "
         "qu’aucune autre application n’utilise l’imprimante."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        testing::internal::CaptureStderr();
        const std::string shown = operationFailureText(c.failure);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(shown, c.shown);
        EXPECT_FALSE(readsEnglish(shown)) << shown;
        // The label engine and USB cases carry no library words, so only their shown text is
        // checked.
        if (!c.libraryWords.empty()) {
            EXPECT_EQ(shown.find(c.libraryWords), std::string::npos);
            EXPECT_NE(log.find(c.libraryWords), std::string::npos) << log;
        }
    }
}

// Unlike operationFailureText, the result is only the French reason and number, without the
// leading sentence; the log gets both what was being done and the library's own message.
TEST(SystemErrorDescription, SaysTheErrorInFrenchAndLogsWhatTheStationWasDoing) {
    testing::internal::CaptureStderr();
    const std::string shown = systemErrorDescription(
        std::make_error_code(std::errc::no_space_on_device), "creating /home/poste/attempts");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown, "plus de place sur le disque (erreur système 28).");
    EXPECT_NE(log.find("creating /home/poste/attempts"), std::string::npos) << log;
    EXPECT_NE(log.find(std::generic_category().message(ENOSPC)), std::string::npos) << log;
}

} // namespace
} // namespace pellix::printing
