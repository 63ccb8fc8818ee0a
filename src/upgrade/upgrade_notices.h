// The upgrades' notices on the display's notice page (page 9), French as
// the display speaks, and the one call that shows them.
#pragma once

namespace upgrade_notice {
// Packs (an OCPP download or an SD card).
inline constexpr const char* kPackUnpackFailed = "Echec decomp. paquet OCPP";
inline constexpr const char* kPackNoFile = "Aucun fichier OCPP valide";
inline constexpr const char* kBoardVersionUnknown = "Ver. carte inconnue";
inline constexpr const char* kDisplayVersionUnknown = "Version ecran inconnue";
inline constexpr const char* kPackReady = "Paquet OCPP pret";
inline constexpr const char* kFactoryRestoreFailed = "Echec reinit. param. usine";
inline constexpr const char* kBothUnchanged = "Carte et ecran inchanges";
// The display image.
inline constexpr const char* kDisplayUnchanged = "Version ecran inchangee";
inline constexpr const char* kDisplayFailed = "Echec MAJ de l'ecran";
// The board image.
inline constexpr const char* kBoardUnchanged = "Version carte inchangee";
inline constexpr const char* kBoardPrepareFailed = "Echec prep. fich. MAJ carte";
inline constexpr const char* kBoardInvalid = "Fich. carte inval.";
inline constexpr const char* kBoardChecksumFailed = "Echec checksum fich. carte";
inline constexpr const char* kBoardCopyInvalid = "Fich. carte copie invalide";
inline constexpr const char* kBoardChecksumMismatch = "Err. checksum fichier carte";
inline constexpr const char* kBoardRenameFailed = "Echec renom. fich. carte";
inline constexpr const char* kUpdateLogReady = "Table UPdate_log prete";
inline constexpr const char* kUpdateLogFailed = "Echec creat. table UPdate_log";
// An image or a pack whose signature no trusted key verifies.
inline constexpr const char* kSignatureRefused = "Signature MAJ refusee";
// The SD card and the uploaded files.
inline constexpr const char* kUploadStarted = "MAJ manuelle fichier lancee";
inline constexpr const char* kCardInserted = "Carte SD inseree";
inline constexpr const char* kCardAlreadyDone = "MAJ carte par SD deja faite";
inline constexpr const char* kCardUnpackFailed = "Echec decomp. paquet SD";
inline constexpr const char* kCardReady = "Fich. MAJ SD pret";
inline constexpr const char* kCardNoFile = "Aucun fich. MAJ val. sur SD";
inline constexpr const char* kCardMountFailed = "Echec montage carte SD";
// Another upgrade holds the staging files: this one waits its turn.
inline constexpr const char* kUpgradeWaits = "MAJ en attente: autre MAJ en cours";
}  // namespace upgrade_notice

// Shows the text (at most 79 characters) on the display's notice page, in
// place of the notice shown before, and logs it ("Display notice: ...").
// An empty text shows nothing. Any thread.
void show_display_notice(const char* text);

// Creates the UPdate_log marker (storage/transfer_store.h: a staged image
// is reported "Installed" after the next start) and shows the outcome on
// the display: kUpdateLogReady or kUpdateLogFailed. False when it could
// not be made.
bool create_rename_log_table();
