// English for the page's Italian texts. Exact phrases first; the ordered
// pattern rules cover texts that carry a number, a version or a message.

import { chatPhrases, chatRules } from "./phrases_chat";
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
  ["Aggiornamento dal gestore dei pacchetti", "Update through the package manager"],
  [
    "Installa il nuovo pacchetto con il gestore dei pacchetti del sistema: impostazioni, account e chiavi restano dove sono.",
    "Install the new package with the system's package manager: settings, account and keys stay where they are.",
  ],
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
  // catalog
  ["Locale Docker", "Local Docker"],
  ["Locale nativo", "Local native"],
  ["Cloud", "Cloud"],
  ["Solo riferimento", "Reference only"],
  ["Catalogo incluso nell'app", "Catalog built into the app"],
  ["Catalogo scaricato dal server, firmato e salvato sul Mac", "Catalog downloaded from the server, signed and saved on the Mac"],
  ["Catalogo scaricato dal server, firmato e salvato su questo computer", "Catalog downloaded from the server, signed and saved on this computer"],
  ["Aggiornamento catalogo non riuscito", "Catalog update failed"],
  ["Risorse di questo PC", "This computer's resources"],
  ["Aggiorna risorse", "Refresh resources"],
  ["Verifica server locale esistente", "Check an existing local server"],
  ["Pesi del modello", "Model weights"],
  ["Sorgente", "Source"],
  ["Documentazione", "Documentation"],
  ["Note di rilascio", "Release notes"],
  ["Configurare i provider", "Configuring providers"],
  ["Licenza", "Licence"],
  ["Documentazione del server", "Server documentation"],
  ["Rilevazione assente o oltre 60 secondi: aggiornare prima di decidere.", "No resource reading, or one older than 60 seconds: refresh before deciding."],
  ["RAM libera Docker non rilevata; RAM totale assegnata non equivale a RAM libera.", "Free Docker RAM not detected; the total RAM assigned is not free RAM."],
  ["Disco virtuale Docker sconosciuto: il disco host libero non garantisce spazio nella VM.", "Docker virtual disk unknown: free host disk does not guarantee space inside the VM."],
  ["Daemon Docker non disponibile o non verificato; controllo nel launcher.", "Docker daemon not available or not verified; checked in the launcher."],
  [
    "Le risorse di una destinazione remota non sono quelle di questo computer: la verifica avviene sulla destinazione scelta.",
    "A remote destination's resources are not this computer's: the check happens on the chosen destination.",
  ],
  ["Strumento di coding: i prerequisiti sono verificati dall'installazione.", "Coding tool: the installation checks its prerequisites."],
  ["Strumento nativo disponibile solo su macOS e Linux.", "Native tool available only on macOS and Linux."],
  ["Requisiti riferiti al server cloud, non a questo computer.", "Requirements refer to the cloud server, not to this computer."],
  ["Recipe di sola documentazione: nessuna esecuzione locale da verificare.", "Documentation-only recipe: nothing to run locally."],
  ["Piattaforma da verificare: nessuna rilevazione.", "Platform to be checked: no resource reading."],
  ["Metal su Apple silicon.", "Metal on Apple silicon."],
  ["Richiede Metal: solo Mac con Apple silicon.", "Needs Metal: only Macs with Apple silicon."],
  ["Sistema operativo non rilevato: supporto CUDA da verificare.", "Operating system not detected: CUDA support to be checked."],
  ["Richiede CUDA: solo Linux con GPU NVIDIA.", "Needs CUDA: only Linux with an NVIDIA GPU."],
  ["Richiede CUDA su un processore riconosciuto.", "Needs CUDA on a recognised processor."],
  ["CUDA su Linux con GPU rilevata.", "CUDA on Linux with a detected GPU."],
  ["Linux senza GPU rilevata: supporto CUDA da verificare.", "Linux without a detected GPU: CUDA support to be checked."],
  ["Piattaforma supportata.", "Supported platform."],
  ["Piattaforma da verificare.", "Platform to be checked."],
  ["Azioni locali bloccate dalla rilevazione. Aggiorna le risorse o scegli un deployment diverso.", "Local actions blocked by the resource reading. Refresh the resources or choose another deployment."],
  ["Hardware non supportato o risorse libere insufficienti. Aggiorna la rilevazione.", "Hardware not supported or not enough free resources. Refresh the reading."],
  [
    "Configurazione consentita, ma prima dell'avvio serve una verifica: alcuni requisiti restano da verificare.",
    "Configuration allowed, but a check is needed before starting: some requirements remain to be verified.",
  ],
  ["Inventario disponibile solo nell'applicazione desktop.", "The inventory is available only in the desktop application."],
  ["Inventario locale non disponibile. Riprova con Aggiorna risorse.", "Local inventory not available. Try again with Refresh resources."],
  ["Nessuna rilevazione delle risorse.", "No resource reading."],
  ["GPU: nessuna rilevata", "GPU: none detected"],
  ["Docker: non disponibile", "Docker: not available"],
];


// Catalog texts carry amounts written the Italian way ("12,5 GiB", "n/d").
function amountEn(text: string): string {
  return text.replace(/(\d),(\d)/g, "$1.$2").replace(/\bn\/d\b/g, "n/a");
}

const kRequirementNames: Record<string, string> = {
  "RAM host": "Host RAM",
  "Disco host": "Host disk",
  "Memoria unificata (non si somma alla RAM)": "Unified memory (does not add to RAM)",
  "Disco Docker": "Docker disk",
  VRAM: "VRAM",
};
const kRequirement = "(RAM host|Disco host|Memoria unificata \\(non si somma alla RAM\\)|Disco Docker|VRAM)";
const kFitWords: Record<string, string> = {
  compatibile: "compatible",
  insufficiente: "insufficient",
  "da verificare": "to be checked",
  "non supportato": "not supported",
};
const kDeploymentEn: Record<string, string> = { "Locale Docker": "Local Docker", "Locale nativo": "Local native" };

const rules: PatternRule[] = [
  [/^Aggiornamento… (\d{1,3})%$/, "Updating… $1%"],
  [/^Aggiorna app → v(\S+)$/, "Update app → v$1"],
  [/^Aggiorna app · v(\S+)$/, "Update app · v$1"],
  [/^Controllo aggiornamenti non riuscito: ([\s\S]*)$/, "Update check failed: $1"],
  [/^Nuova versione v(\S+)$/, "New version v$1"],
  [/^Versione installata: v(\S+)$/, "Installed version: v$1"],
  [/^(\d+) sezioni trovate$/, "$1 sections found"],
  [/^Collegamento con l'applicazione non riuscito\. \(HTTP (\d{3})\)$/, "Could not reach the application. (HTTP $1)"],
  // catalog
  [new RegExp(`^${kRequirement}: minimo non dichiarato\\.$`), (n) => `${kRequirementNames[n]}: minimum not declared.`],
  [new RegExp(`^${kRequirement}: min (\\S+) GiB / disponibile (.+)\\.$`), (n, min, av) => `${kRequirementNames[n]}: min ${amountEn(min!)} GiB / available ${amountEn(av!)}.`],
  [
    /^VRAM: min (\S+) GiB per GPU, (\d+) GPU( \(GPU 0\))?; libere: (.*)$/,
    (min, n, first, free) => `VRAM: min ${amountEn(min!)} GiB per GPU, ${n} GPU${first}; free: ${free === "nessuna GPU rilevata" ? "no GPU detected" : amountEn(free!)}`,
  ],
  [/^RAM totale assegnata a Docker (.+) inferiore al minimo (\S+) GiB\.$/, (a, min) => `Total RAM assigned to Docker ${amountEn(a!)} is below the minimum ${amountEn(min!)} GiB.`],
  [
    /^Giudizio tramite la recipe locale (.+) \((Locale Docker|Locale nativo)\)\.(?: (.*))?$/,
    (name, kind, rest) => {
      const note = rest ? english.phrases.get(rest) ?? rest : "";
      return `Judged through the local recipe ${name} (${kDeploymentEn[kind!]}).${note ? ` ${note}` : ""}`;
    },
  ],
  [/^Risorse locali: (compatibile|insufficiente|da verificare)$/, (w) => `Local resources: ${kFitWords[w!]}`],
  [/^Hardware: (compatibile|non supportato|da verificare)$/, (w) => `Hardware: ${kFitWords[w!]}`],
  [/^(\d+) di (\d+) recipe$/, "$1 of $2 recipes"],
  [/^(\d+) di (\d+) recipe: nessun risultato per questi filtri$/, "$1 of $2 recipes: no results for these filters"],
  [/^Catalogo v(\S+)$/, "Catalog v$1"],
  [/^Catalogo aggiornato: versione (\S+), (\d+) modelli$/, "Catalog updated: version $1, $2 models"],
  [
    /^Server rilevato sulla porta (\d+)\. Modelli esposti: (.*)\. Verifica che corrispondano al modello scelto; nessuna inferenza eseguita\.$/,
    (port, ids) => `Server found on port ${port}. Models exposed: ${ids === "nessuno" ? "none" : ids}. Check that they match the chosen model; no inference was run.`,
  ],
  [
    /^Server non verificabile sulla porta (\d+)\. Avvia e configura (.+) esternamente, con i pesi del modello\. Questa app non installa ne avvia il server nativo\.$/,
    "Server on port $1 could not be checked. Start and configure $2 yourself, with the model weights. This app neither installs nor starts the native server.",
  ],
  [/^Sistema: (\S+) (\S+)(, memoria unificata)?$/, (os, arch, uni) => `System: ${amountEn(os!)} ${amountEn(arch!)}${uni ? ", unified memory" : ""}`],
  [/^RAM host: libera (.+) su (.+)$/, (f, t) => `Host RAM: ${amountEn(f!)} free of ${amountEn(t!)}`],
  [/^Disco host libero: (.+)$/, (f) => `Free host disk: ${amountEn(f!)}`],
  [/^GPU (\d+) (.*): libera (\S+(?: GiB)?) su (\S+(?: GiB)?)$/, (i, name, f, t) => `GPU ${i} ${name}: ${amountEn(f!)} free of ${amountEn(t!)}`],
  [/^Docker: RAM assegnata (.+) \(non è RAM libera\)$/, (a) => `Docker: ${amountEn(a!)} RAM assigned (not free RAM)`],
  [/^Disco virtuale Docker libero: (.+)$/, (f) => `Free Docker virtual disk: ${amountEn(f!)}`],
  [/^Rilevazione delle (\d\d:\d\d:\d\d)( - OBSOLETA)?$/, (t, old) => `Reading at ${t}${old ? " - STALE" : ""}`],
  [/^Aggiornamento catalogo non riuscito: ([\s\S]*)$/, "Catalog update failed: $1"],
];

export const english: Dictionary = { phrases: new Map([...phrases, ...chatPhrases]), rules: [...rules, ...chatRules] };
