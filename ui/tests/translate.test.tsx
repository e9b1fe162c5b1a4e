import { describe, expect, it } from "vitest";
import { signal } from "@preact/signals";
import { render } from "preact";
import { english } from "../src/i18n/phrases";
import { DomTranslator, translatePhrase, translateText, type Dictionary } from "../src/i18n/translate";

const dict: Dictionary = {
  phrases: new Map([
    ["Esci", "Sign out"],
    ["Salva email e password", "Save e-mail and password"],
  ]),
  rules: [
    [/^Aggiorna app · v(\S+)$/, "Update app · v$1"],
    [/^(\d+) sezioni trovate$/, (n) => `${n} sections found`],
    [/^(\d+) .*$/, "numbers"],
  ],
};

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("phrase table and pattern rules", () => {
  it.each([
    ["Esci", "Sign out"],
    ["  Salva   email\n e password ", "Save e-mail and password"],
    ["Aggiorna app · v0.3.0", "Update app · v0.3.0"],
    ["12 sezioni trovate", "12 sections found"],
    ["12 cose", "numbers"],
    ["Testo sconosciuto", null],
    ["   ", null],
    ["prefix Esci", null],
  ])("%j becomes %j", (text, want) => {
    expect(translatePhrase(text, dict)).toBe(want);
  });

  it("uses the first matching rule in order", () => {
    // "12 sezioni trovate" also matches the catch-all third rule.
    expect(translatePhrase("3 sezioni trovate", dict)).toBe("3 sections found");
  });

  it("keeps the text node's own surrounding white space", () => {
    expect(translateText("\n  Esci  ", dict)).toBe("\n  Sign out  ");
  });

  it("the shipped table covers the update texts with their numbers", () => {
    expect(translatePhrase("Aggiornamento… 42%", english)).toBe("Updating… 42%");
    expect(translatePhrase("Aggiorna app → v1.2.0", english)).toBe("Update app → v1.2.0");
    expect(translatePhrase("Controllo aggiornamenti non riuscito: Command update_check not found", english)).toBe(
      "Update check failed: Command update_check not found",
    );
    expect(translatePhrase("URL non valido: sono consentiti solo HTTP e HTTPS.", english)).toBe("Invalid URL: only HTTP and HTTPS are allowed.");
  });
});

describe("DOM translation", () => {
  it("translates text and the read attributes, skipping what is marked not to translate", () => {
    document.body.innerHTML = `
      <div id="a" title="Esci">Esci</div>
      <input id="b" placeholder="Esci" aria-label="Esci" value="Esci">
      <p translate="no"><span id="c" title="Esci">Esci</span></p>
      <code id="d">Esci</code>
      <a id="e" href="#" data-x="Esci">Testo sconosciuto</a>`;
    new DomTranslator(dict).translateTree(document.body);
    const $ = (id: string) => document.getElementById(id) as HTMLElement;
    expect($("a").textContent).toBe("Sign out");
    expect($("a").title).toBe("Sign out");
    expect($("b").getAttribute("placeholder")).toBe("Sign out");
    expect($("b").getAttribute("aria-label")).toBe("Sign out");
    expect(($("b") as HTMLInputElement).value).toBe("Esci");
    expect($("c").textContent).toBe("Esci");
    expect($("c").title).toBe("Esci");
    expect($("d").textContent).toBe("Esci");
    expect($("e").getAttribute("data-x")).toBe("Esci");
    expect($("e").textContent).toBe("Testo sconosciuto");
  });

  it("translates content added or changed later, and stops when disconnected", async () => {
    document.body.innerHTML = `<div id="root"></div>`;
    const root = document.getElementById("root") as HTMLElement;
    const t = new DomTranslator(dict);
    t.observe(document.body);

    const added = document.createElement("button");
    added.textContent = "Esci";
    root.append(added);
    await tick();
    expect(added.textContent).toBe("Sign out");

    added.firstChild!.textContent = "Aggiorna app · v2.0.0";
    added.setAttribute("title", "Salva email e password");
    await tick();
    expect(added.textContent).toBe("Update app · v2.0.0");
    expect(added.title).toBe("Save e-mail and password");

    t.disconnect();
    const later = document.createElement("span");
    later.textContent = "Esci";
    root.append(later);
    await tick();
    expect(later.textContent).toBe("Esci");
  });
});

describe("English on what Preact renders", () => {
  it("follows a re-render that changes a translated text and attribute, and leaves outside data alone", async () => {
    document.body.innerHTML = `<div id="root"></div>`;
    const root = document.getElementById("root") as HTMLElement;
    const t = new DomTranslator(english);
    t.observe(document.body);
    const label = signal("Controllo aggiornamenti…");
    const tip = signal("Nessun aggiornamento disponibile");
    const who = signal("Esci");
    function Button() {
      return (
        <p>
          <button type="button" title={tip.value}>
            {label.value}
          </button>
          <span translate={false}>{who.value}</span>
        </p>
      );
    }
    render(<Button />, root);
    await tick();
    const button = root.querySelector("button")!;
    expect(button.textContent).toBe("Checking for updates…");
    expect(button.title).toBe("No update available");
    expect(root.querySelector("span")!.textContent).toBe("Esci");

    label.value = "Aggiorna app · v0.3.0";
    tip.value = "Controllo aggiornamenti non riuscito: 503: giù";
    await tick();
    expect(button.textContent).toBe("Update app · v0.3.0");
    expect(button.title).toBe("Update check failed: 503: giù");

    // Back to a text seen before: Preact writes it again and it is translated again.
    label.value = "Controllo aggiornamenti…";
    await tick();
    expect(button.textContent).toBe("Checking for updates…");
    t.disconnect();
    render(null, root);
  });
});
