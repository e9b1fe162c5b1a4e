// English for the page's Italian texts. Exact phrases first; the ordered
// pattern rules cover texts that carry a number, a version or a message.

import type { Dictionary, PatternRule } from "./translate";

const phrases: [string, string][] = [
  // shell
  ["Navigazione principale", "Main navigation"],
  ["Utente collegato", "Signed-in user"],
  ["Lingua", "Language"],
  ["Esci", "Sign out"],
  ["Vai al login", "Go to login"],
  ["Guida", "Help"],
  ["Errore", "Error"],
  ["Vai su Account per accedere o verifica che il control plane sia avviato.", "Go to Account to sign in, or check that the control plane is running."],
  [
    "Modalità browser: le funzioni dell'applicazione desktop (aggiornamenti, strumenti locali) non sono disponibili.",
    "Browser mode: the desktop application's features (updates, local tools) are not available.",
  ],
  [
    "Archivio delle credenziali del sistema non disponibile: chiave e password restano solo in memoria finché la pagina resta aperta.",
    "The system's credential store is not available: the key and password stay in memory only while the page is open.",
  ],
  ["URL non valido: sono consentiti solo HTTP e HTTPS.", "Invalid URL: only HTTP and HTTPS are allowed."],
  // page helpers
  ["Annulla", "Cancel"],
  ["Conferma", "Confirm"],
  ["Copiato negli appunti", "Copied to the clipboard"],
  ["Copia negli appunti non riuscita.", "Could not copy to the clipboard."],
  // bridge
  [
    "Collegamento con l'applicazione non autorizzato: riapri la pagina dall'indirizzo indicato dall'applicazione.",
    "The connection to the application was refused: reopen the page from the address the application gave.",
  ],
  ["Collegamento con l'applicazione non riuscito.", "Could not reach the application."],
  ["Risposta del collegamento con l'applicazione non valida.", "Invalid answer from the application."],
  ["Disponibile solo nell'applicazione desktop, non dal browser.", "Available only in the desktop application, not from the browser."],
  // updates
  ["Aggiornamento…", "Updating…"],
  ["Controllo aggiornamenti…", "Checking for updates…"],
  ["Nuova versione disponibile", "New version available"],
  ["Nessun aggiornamento disponibile", "No update available"],
  ["Nuova versione", "New version"],
  ["Nessuna nota di rilascio.", "No release notes."],
  [
    "Impostazioni, account, sessioni, chiavi e modelli scaricati restano sul Mac: viene sostituita solo l'app, poi si riavvia.",
    "Settings, account, sessions, keys and downloaded models stay on the Mac: only the app is replaced, then it restarts.",
  ],
  ["Più tardi", "Later"],
  ["Installa e riavvia", "Install and restart"],
  ["Aggiornamento non riuscito", "Update failed"],
  ["L'app installata non è stata modificata. Riprova più tardi.", "The installed app was not changed. Try again later."],
  // login
  ["Accedi al control plane", "Sign in to the control plane"],
  ["Con l'accesso la app può usare le tue sessioni remote e controllare gli aggiornamenti.", "Once signed in, the app can use your remote sessions and check for updates."],
  ["Accesso o registrazione", "Sign in or register"],
  ["Accedi", "Sign in"],
  ["Registrati", "Register"],
  ["URL del control plane", "Control-plane URL"],
  ["Locale (questo Mac)", "Local (this Mac)"],
  ["Locale (questo computer)", "Local (this computer)"],
  ["Server centrale", "Central server"],
  ["Server di staging", "Staging server"],
  ["Altro URL…", "Other URL…"],
  ["Email", "E-mail"],
  ["Nome visualizzato", "Display name"],
  ["Salva email e password su questo dispositivo", "Save e-mail and password on this device"],
  ["Crea account", "Create account"],
  ["Esplora il catalogo senza account", "Explore the catalog without an account"],
  ["Server non raggiungibile (", "Server unreachable ("],
  ["Indirizzo del server non valido: usa un indirizzo http o https.", "Invalid server address: use an http or https address."],
  ["Il control plane non ha restituito una chiave: accesso non completato.", "The control plane returned no key: sign-in not completed."],
  ["Inserisci email e password.", "Enter your e-mail and password."],
  ["oppure", "or"],
  ["Continua con Google", "Continue with Google"],
  ["Si apre il browser per accedere con Google; questa pagina attende la conferma.", "Your browser opens to sign in with Google; this page waits for the confirmation."],
  ["Accesso con Google non configurato su questo server.", "Google sign-in is not configured on this server."],
  ["In attesa della conferma di Google…", "Waiting for Google's confirmation…"],
  ["Apri la pagina di accesso Google", "Open the Google sign-in page"],
  ["Completa il profilo per finire l'accesso con Google.", "Complete your profile to finish signing in with Google."],
  ["Nome del profilo", "Profile name"],
  ["Crea profilo", "Create profile"],
  ["Inserisci il nome del profilo.", "Enter the profile name."],
  ["Sessione Google scaduta — riprova", "Google session expired — try again"],
  ["Timeout attesa Google", "Timed out waiting for Google"],
  ["Accesso con Google non riuscito.", "Google sign-in failed."],
  ["Accesso con Google non riuscito: risposta del control plane non riconosciuta.", "Google sign-in failed: the control plane's answer was not recognised."],
  ["Controlla la posta per confermare l'indirizzo email, poi accedi.", "Check your mail to confirm your e-mail address, then sign in."],
  // help
  ["Cerca nella guida", "Search the help"],
  ["Sezioni della guida", "Help sections"],
  ["Nessuna sezione corrisponde alla ricerca.", "No section matches the search."],
  ["1 sezione trovata", "1 section found"],
];

const rules: PatternRule[] = [
  [/^Aggiornamento… (\d{1,3})%$/, "Updating… $1%"],
  [/^Aggiorna app → v(\S+)$/, "Update app → v$1"],
  [/^Aggiorna app · v(\S+)$/, "Update app · v$1"],
  [/^Controllo aggiornamenti non riuscito: ([\s\S]*)$/, "Update check failed: $1"],
  [/^Nuova versione v(\S+)$/, "New version v$1"],
  [/^Versione installata: v(\S+)$/, "Installed version: v$1"],
  [/^(\d+) sezioni trovate$/, "$1 sections found"],
  [/^Collegamento con l'applicazione non riuscito\. \(HTTP (\d{3})\)$/, "Could not reach the application. (HTTP $1)"],
];

export const english: Dictionary = { phrases: new Map(phrases), rules };
