"use strict";

// Shows the configuration the server reports (keys only as present/absent)
// and sends one prompt to the planner through the server.
function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  row.appendChild(td);
}

async function loadConfig() {
  const response = await fetch("/api/config");
  const config = await response.json();
  const body = document.getElementById("endpoints");
  body.textContent = "";
  for (const name of ["planner", "video", "tts"]) {
    const endpoint = config[name] || {};
    const row = document.createElement("tr");
    cell(row, name);
    cell(row, endpoint.base_url || "");
    cell(row, endpoint.model || "");
    cell(row, endpoint.api_key || "");
    body.appendChild(row);
  }
  document.getElementById("voice").textContent = config.tts_voice || "predefinita";
  document.getElementById("h3").textContent = config.h3_license_confirmed ? "si" : "no";
}

async function sendPrompt(event) {
  event.preventDefault();
  const reply = document.getElementById("reply");
  reply.textContent = "Invio in corso...";
  try {
    const response = await fetch("/api/test-prompt", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ prompt: document.getElementById("prompt").value }),
    });
    const answer = await response.json();
    reply.textContent = answer.ok ? answer.reply : "Errore: " + answer.error;
  } catch {
    reply.textContent = "Errore: server non raggiungibile";
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("test-form").addEventListener("submit", sendPrompt);
  loadConfig().catch(() => {
    document.getElementById("reply").textContent = "Errore: configurazione non leggibile";
  });
});
