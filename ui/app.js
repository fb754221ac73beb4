// Shows the live answers of a few backend commands, so that a person who
// starts the application sees the backend at work.
"use strict";

const COMMANDS = ["get_app_settings", "get_app_data_dir", "get_default_workspace_dir", "check_ffmpeg", "check_whisper"];

function row(name) {
  const tr = document.createElement("tr");
  const cmd = document.createElement("td");
  cmd.textContent = name;
  const answer = document.createElement("td");
  answer.className = "arv-status__answer";
  answer.dataset.command = name;
  answer.textContent = "…";
  tr.append(cmd, answer);
  document.getElementById("answers").append(tr);
  return answer;
}

function show(cell, ok, value) {
  cell.classList.add(ok ? "arv-status__answer--ok" : "arv-status__answer--error");
  cell.textContent = ok ? JSON.stringify(value, null, 2) : String(value);
}

async function start() {
  const bridge = window.arvelle;
  if (!bridge) {
    document.getElementById("answers").textContent = "The command bridge is not available.";
    return;
  }
  document.getElementById("version").textContent = await bridge.getVersion();
  await bridge.listen("arv://video-progress", ({ payload }) => {
    document.getElementById("progress").textContent =
      `${payload.id}: ${payload.phase} ${Number(payload.percent).toFixed(1)}%`;
  });
  await Promise.all(COMMANDS.map(async (name) => {
    const cell = row(name);
    try {
      show(cell, true, await bridge.invoke(name, {}));
    } catch (error) {
      show(cell, false, error && error.message ? error.message : error);
    }
  }));
  document.body.dataset.ready = "true";
}

start();
