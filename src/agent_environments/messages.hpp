/*
 * The fixed texts that agent environment failures and status records carry, each a constexpr
 * string_view that callers copy into a std::string when they store it as an error or message. The
 * operations code picks one per failure point and discards the internal reason, so a caller sees
 * only these sentences. The last three are informative messages for the installing, installed and
 * not-installed states rather than errors.
 */
#pragma once
// Every sentence the agent environments say, written once. Nothing from a
// program's output is ever added to them.
#include <string_view>

namespace norva::agent_environments {

// --- the bundle and its manifest ----------------------------------------------------

inline constexpr std::string_view kBundleUnavailable =
    "Bundle agent environments non disponibile; reinstallare Norva con le risorse incluse.";
inline constexpr std::string_view kBundleUnsafe = "Bundle agent environments assente o non sicuro.";
inline constexpr std::string_view kFileMissing = "File bundle agent environments mancante.";
inline constexpr std::string_view kSymlinkRefused = "Symlink nel bundle agent environments rifiutato.";
inline constexpr std::string_view kFileIrregular = "File bundle agent environments non regolare o troppo grande.";
inline constexpr std::string_view kHardlinkRefused = "Hardlink nel bundle agent environments rifiutato.";
inline constexpr std::string_view kManifestInvalid = "Manifest agent environments non valido o non supportato.";
// Spells out the same host, user and port rules that Target::validate documents, so the text and
// the check must be changed together.
inline constexpr std::string_view kTargetInvalid =
    "Target SSH non valido: richiesti FQDN o IPv4, user [A-Za-z_][A-Za-z0-9_-]{0,31} e porta 1..65535.";

// --- operations -------------------------------------------------------------------------

inline constexpr std::string_view kInterrupted =
    "Operazione interrotta; verificare manualmente il target prima di riprovare.";
// Returned before any manifest is read when allowed_method knows no method for the id.
inline constexpr std::string_view kAgentNotAllowed = "Agent ID non consentito.";
// Returned for Mode::InstallWithoutConsent after the manifest has filled in the name and version,
// and before the single operation slot is taken.
inline constexpr std::string_view kConsentRequired =
    "Conferma esplicita dei termini richiesta prima dell'installazione.";
// The record a concurrent request gets from Inner::begin; nothing is started or queued, so the
// caller must ask again.
inline constexpr std::string_view kBusy =
    "Operazione agent environment in corso; richiesta non avviata e non accodata.";
// Used when the install run itself fails after the operation is marked as mutated, and for every
// later non-status request once that has blocked the process.
inline constexpr std::string_view kOutcomeUncertain =
    "Esito installazione incerto: nessun retry automatico. Mutazioni bloccate in questo processo. Verificare "
    "manualmente Docker sul target prima di riavviare Norva; interrompere il client non garantisce "
    "l'annullamento sul daemon.";
// Covers both a failed local endpoint check in connect and any failed query against a local
// target.
inline constexpr std::string_view kLocalUnavailable =
    "Docker locale non disponibile o comando fallito. Verificare Docker Desktop/Engine, context e socket locali; "
    "DOCKER_HOST/context remoti sono rifiutati.";
// The query failure text for ssh targets, also used when the connection or remote client fails.
inline constexpr std::string_view kSshUnavailable =
    "SSH/Docker remoto non disponibile. Configurare esternamente la fiducia known_hosts e l'autenticazione non "
    "interattiva; l'utente deve poter accedere a /var/run/docker.sock. Nessun bootstrap, sudo o accettazione "
    "automatica host.";
// Returned when the engine's reported platform is neither of the two Linux architectures that
// normalised_platform accepts.
inline constexpr std::string_view kEngineUnsupported =
    "Richiesto Docker Engine Linux amd64/arm64; nessuna emulazione o bootstrap automatico.";
inline constexpr std::string_view kPlatformNotInManifest =
    "Piattaforma Docker non supportata dal manifest per questo agente.";
// Any listing line that is not a JSON object with the four string fields fails the whole lookup.
inline constexpr std::string_view kImageRowsInvalid = "Metadati immagini Docker non validi.";
inline constexpr std::string_view kImageMetadataInvalid = "Metadati immagine Docker non validi.";
inline constexpr std::string_view kImageIdMutable = "ID immagine Docker non immutabile.";
// Covers both more than one image id under the expected reference and inspect metadata that
// disagrees with the manifest or the platform.
inline constexpr std::string_view kImageMismatch =
    "Immagine esistente non corrispondente a owner/version/revision o piattaforma. Nessuna sovrascrittura: "
    "aggiornamento/rimozione manuale richiesti.";
inline constexpr std::string_view kArchiveFailed = "Creazione archivio bundle fallita.";
// A run that succeeded but left no verifiable image; the operation is already marked as mutated,
// so finish blocks further mutations.
inline constexpr std::string_view kNotVerified =
    "Installazione non verificata: immagine esatta non trovata. Verificare manualmente Docker; mutazioni "
    "bloccate fino al riavvio.";

// Informative texts of the status record.
inline constexpr std::string_view kInstallingMessage =
    "Installazione della sola immagine; nessun agente o container avviato.";
// Shown when an image passed both inspect checks, whether it was found or has just been built or
// pulled.
inline constexpr std::string_view kInstalledMessage =
    "Immagine verificata; configurazione e onboarding manuali ancora richiesti. Nessun agente avviato.";
inline constexpr std::string_view kNotInstalledMessage = "Immagine assente; nessuna installazione eseguita.";

}  // namespace norva::agent_environments
