/*
 * Message texts shared by detection, installation and the command runner, also stored as status
 * reasons. The last group lists the ways a started command can end without an answer.
 * started_without_answer compares error texts against them by content, so these texts must stay
 * distinct from one another.
 */
#pragma once
// Texts shared by detection, installation and the runner.

namespace norva::coding_apps::msg {

// Used when a probe or an install runs out of time, and also part of the list below, which is why
// prerequisite checks the deadline before treating it as a missing answer.
inline constexpr const char* kTimeout =
    "Timeout CLI; installazione non confermata. Verificare manualmente prima di riavviare Norva.";
inline constexpr const char* kReservationPresent =
    "Prenotazione interprocesso presente: operazione attiva o interrotta. Nessuna sovrascrittura; verificare "
    "manualmente processo, directory e file .reservations prima di rimuoverlo.";
inline constexpr const char* kVsCodeInventory =
    "Inventario VS Code standard non determinabile: richiesti layout ufficiale, extensions.json leggibile e profilo "
    "standard. Percorsi personalizzati, portable, symlink e profili aggiuntivi non supportati; nessuna assenza "
    "presunta.";
inline constexpr const char* kPythonRequired =
    "Richiesto Python 3.12 verificabile nel PATH; download Python disabilitato.";
inline constexpr const char* kVersionMismatch =
    "Verifica fallita: versione installata diversa dalla versione richiesta. Nessun upgrade/downgrade forzato.";
inline constexpr const char* kReleaseFailed = "Rilascio prenotazione non riuscito; verificare manualmente.";
inline constexpr const char* kAppDataUnavailable = "Directory appdata non disponibile.";

// How a command that started ended without an answer (the time-out above too).
inline constexpr const char* kWaitFailed = "Stato processo CLI non disponibile.";
inline constexpr const char* kExitFailed = "CLI terminata con errore; output omesso per sicurezza.";
inline constexpr const char* kOutputTooBig = "Output CLI troppo grande.";
inline constexpr const char* kOutputRead = "Lettura output CLI non riuscita.";
inline constexpr const char* kOutputInvalid = "Output CLI non valido.";

}  // namespace norva::coding_apps::msg
