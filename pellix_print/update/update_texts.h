/*
 * Holds the fixed messages of the update code: the OperationError texts that readInstallerRequest,
 * prepare and the installation system's documented failures raise word for word, and the prefixes
 * of the lines written to the result files.
 */
#pragma once

#include <string>

// The update installer's own texts: shown to the user (through the update channel) or written to
// the result files, so they are written exactly as they stand, without accents.
namespace pellix::update::text {

// staging
inline constexpr const char* kIdUnavailable = "Identifiant indisponible.";
inline constexpr const char* kIdInvalid = "Identifiant invalide.";
// Also the failure of InstallationSystem::managedInstallFolder and shortcutPath.
inline constexpr const char* kUserFolderUnavailable = "Dossier utilisateur indisponible.";
// Raised by prepare when opening the staging folder's path meets a link, which the system reports
// as too many symbolic link levels.
inline constexpr const char* kLinkRefused = "Lien ou chemin de mise a jour refuse.";

// arguments of "verify" and "installUpdate"
inline constexpr const char* kArgumentsMissing = "Parametres de mise a jour absents.";
// Raised when the byte size or build number is present but not an integer; a missing one gives
// kArgumentsMissing instead, and anything but a map reads as missing.
inline constexpr const char* kNumberInvalid = "Nombre de mise a jour invalide.";
// Raised for a byte size below 1.
inline constexpr const char* kSizeInvalid = "Taille invalide.";

// installer verification
inline constexpr const char* kLocationRefused = "Emplacement de mise a jour refuse.";
inline constexpr const char* kDigestOrSizeInvalid = "Empreinte ou taille invalide.";
// Raised by parseVersion for a text over 32 characters, or for any group that is empty, holds a
// non-digit, or starts with 0 while longer than one digit.
inline constexpr const char* kVersionInvalid = "Version invalide.";
// Raised by parseVersion once a group exceeds 65535.
inline constexpr const char* kVersionOutOfRange = "Version hors limite.";
inline constexpr const char* kDowngradeRefused = "Retour de version refuse.";
inline constexpr const char* kFileInaccessible = "Fichier de mise a jour inaccessible.";
inline constexpr const char* kMemoryExecutionForbidden =
    "Execution en memoire interdite par le systeme.";
inline constexpr const char* kSizeIncorrect = "Taille incorrecte.";
inline constexpr const char* kSha256Unavailable = "SHA256 indisponible.";
inline constexpr const char* kFileUnreadable = "Fichier illisible.";
inline constexpr const char* kSha256Failed = "SHA256 impossible.";
inline constexpr const char* kSha256Incorrect = "Empreinte SHA256 incorrecte.";
inline constexpr const char* kPublisherMissing = "Editeur absent.";
inline constexpr const char* kFileVersionMissing = "Version de fichier absente.";
inline constexpr const char* kVersionUnreadable = "Version illisible.";
inline constexpr const char* kFileVersionInvalid = "Version de fichier invalide.";
inline constexpr const char* kVersionMismatch =
    "Le fichier ne correspond pas a la version annoncee.";
// "Signature <publisher> invalide ou non verifiable."
inline std::string signatureInvalid(const std::string& publisher) {
    // The publisher text is inserted unchanged.
    return "Signature " + publisher + " invalide ou non verifiable.";
}

// hand-over to the update helper, in the application
inline constexpr const char* kExecutableNotFound = "Executable introuvable.";
inline constexpr const char* kNotManaged = "Installez d'abord la version signee de Pellix Print.";
// Raised by InstallationSystem::createSignals in the application; the helper's openSignals fails
// with kSessionExpired instead.
inline constexpr const char* kSessionUnavailable = "Session indisponible.";
inline constexpr const char* kHelperNotReady = "L'assistant de mise a jour n'est pas pret.";
inline constexpr const char* kInstallNotStarted = "Installation non demarree.";
// The failure of InstallationSystem::launchProcess and of launchVerified.
inline constexpr const char* kLaunchFailed = "Lancement impossible.";
inline constexpr const char* kLaunchArgumentInvalid = "Argument de lancement invalide.";

// the update helper
inline constexpr const char* kArgumentsInvalid = "Arguments invalides.";
inline constexpr const char* kNumericArgumentsInvalid = "Arguments numeriques invalides.";
inline constexpr const char* kPidInvalid = "PID invalide.";
inline constexpr const char* kNonAscii = "Argument non ASCII.";
inline constexpr const char* kSessionInvalid = "Session invalide.";
inline constexpr const char* kOutsideManaged = "Application hors installation geree.";
// The failure of InstallationSystem::readInstallLocation.
inline constexpr const char* kInstallationMissing = "Installation absente.";
// The failure of InstallationSystem::openParent.
inline constexpr const char* kParentMissing = "Application parente absente.";
inline constexpr const char* kParentIncorrect = "Application parente incorrecte.";
inline constexpr const char* kSessionExpired = "Session expiree.";
inline constexpr const char* kInstallCancelled = "Installation annulee.";
inline constexpr const char* kApplicationStillRunning = "L'application est encore active.";
inline constexpr const char* kInstallerStateUnknown = "Etat de l'installateur inconnu.";
inline constexpr const char* kInstallerFailed = "L'installateur a refuse ou echoue.";
inline constexpr const char* kNewInstallationMissing = "Nouvelle installation absente.";
inline constexpr const char* kNewVersionNotStarted = "La nouvelle application n'a pas demarre.";
// The failure of copyRegistrationTree, including a missing source tree.
inline constexpr const char* kBackupFailed = "Sauvegarde registre impossible.";
// The failure of deleteRegistrationTree.
inline constexpr const char* kRestoreFailed = "Restauration registre impossible.";

// result lines
inline constexpr const char* kResultInstalling = "installing";
// kResultInstalling has no separator after it and stands alone, while the other prefixes end with
// a space or ": " so that the text appended after them stays apart.
inline constexpr const char* kResultInstalled = "installed ";
inline constexpr const char* kResultRestored = "failed; previous version restored: ";
inline constexpr const char* kResultRecoveryRequired = "failed; registry recovery required: ";

} // namespace pellix::update::text
