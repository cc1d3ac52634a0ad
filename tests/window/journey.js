"use strict";
// The program as a user meets it in its window under Xvfb: the first start in an empty folder
// (the real start-up chain against the loopback exchange, the link and the public-IP watch in
// the main menu, a key pair), then the close question while a network trains, asked by the
// close button and by SIGTERM. Screenshots of the main screens stay in artefacts/; the log
// file of the whole run is read at the end.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Eval, EvalToExit, UntilEval } = require("./eval.js");
const { Backend, TmpFolder } = require("../Web/support/backend.js");

const artefacts = process.env.WINDOW_ARTEFACTS || path.join(os.tmpdir(), "zentrova-window");
const WatchedIP = "203.0.113.7"; // what the loopback IP-lookup service answers
const ApiKey = "wApiKeyOfTheWindowJourney4".padEnd(64, "Q");
const SecretKey = "wSecretOfTheWindowJourney9".padEnd(64, "X");

async function Snapshot(b, name) {
  fs.mkdirSync(artefacts, { recursive: true });
  const shot = path.join(artefacts, name + ".png");
  fs.rmSync(shot, { force: true });
  assert.equal(await b.command("snapshot " + shot, "snapshot"), "snapshot 1");
  const png = fs.readFileSync(shot);
  assert.equal(png.subarray(1, 4).toString(), "PNG");
}

const logLine = (text) => (l) => l.startsWith("log ") && l.includes(text);
const shown = (id) => 'String(!!document.getElementById("' + id + '") && document.getElementById("' + id + '").style.display !== "none")';

// The lines of the run's log file without their time and source.
function LogFile(folder) {
  const dir = path.join(folder, "log");
  const files = fs.readdirSync(dir);
  assert.equal(files.length, 1, files.join(", "));
  return fs.readFileSync(path.join(dir, files[0]), "utf8").split("\n").filter((l) => l !== "").map((l) => l.replace(/^\S+ \S+: ?/, ""));
}

test("first start in an empty folder, the IP watch switched on, the close question while training", async () => {
  const config = TmpFolder("config-");
  const b = await Backend.start({ env: { XDG_CONFIG_HOME: config }, commands: ["exchange-klines ETHUSDT 1500",
    "exchange-keys " + ApiKey + " " + SecretKey] });
  try {
    // The page runs its own start-up chain against the real handlers; the bot's pair of a
    // fresh installation has its history fetched from the exchange on the way.
    await b.waitLine(logLine("Загружены ресурсов фронтенда"));
    await UntilEval(b, 'String(!!document.getElementById("MainMenuItems"))', "true");
    await b.waitLine(logLine("Обновление истории свеч для пары: ETHUSDT"));
    assert.ok(b.hasLog("В БД нет настроек GUI. Генерируем по умолчанию"));
    assert.ok(b.hasLog("Данных GUISettings нет. По умолчанию проверка отсутствует."));
    await UntilEval(b, shown("MenuLinkUp") + ' + " " + ' + shown("MenuLinkDown"), "true false");
    assert.equal(await Eval(b, 'String(document.getElementById("MenuIPGreen"))'), "null", "no IP watch by default");
    assert.equal(await Eval(b, 'String(!!G.C.N["PriceETHUSDT"])'), "true");
    await Snapshot(b, "journey-window-first-start");

    // The user switches the public-IP watch on: nothing watched yet, so the check fails (red);
    // then the watched address is typed in and the check passes (green).
    await Eval(b, 'document.querySelector("#MainMenuItems [data-page=Settings]").click(), "ok"');
    await UntilEval(b, 'String(!!document.getElementById("SettingsCheckIP"))', "true");
    let from = b.lines.length;
    await Eval(b, 'document.getElementById("SettingsCheckIP").click(), "ok"');
    await b.waitLine(logLine("Изменился статус отслеживания IP"), 60000, from);
    await UntilEval(b, shown("MenuIPRed") + ' + " " + ' + shown("MenuIPGreen"), "true false");
    from = b.lines.length;
    await Eval(b, '(() => { const ip = document.getElementById("SettingsIP"); ip.value = "' + WatchedIP +
      '"; ip.dispatchEvent(new Event("change")); return "ok"; })()');
    await b.waitLine(logLine("Изменился отслеживаемый IP"), 60000, from);
    await UntilEval(b, shown("MenuIPRed") + ' + " " + ' + shown("MenuIPGreen"), "false true");
    await Eval(b, 'document.getElementById("SettingsGetIP").click(), "ok"');
    await UntilEval(b, 'String(document.getElementById("SettingsExternalIP") && document.getElementById("SettingsExternalIP").textContent)', WatchedIP);
    await Snapshot(b, "journey-window-settings");

    // The key pair, typed into the Authorization tab, is confirmed by the exchange.
    await Eval(b, 'document.getElementById("SettingsTabAuthorization").click(), "ok"');
    await UntilEval(b, 'String(!!document.getElementById("SettingsConfirm"))', "true");
    await Eval(b, '(() => { document.getElementById("SettingsAPIKey").value = "' + ApiKey + '"; document.getElementById("SettingsSecretKey").value = "' +
      SecretKey + '"; document.getElementById("SettingsConfirm").click(); return "ok"; })()');
    await UntilEval(b, 'String(G.I_Data["Authorization_R"])', "true");

    // A network trains: the close request asks; "no" keeps the window and the program.
    await b.command("training set1", "ok");
    await Eval(b, 'document.querySelector("#MainMenuItems [data-page=Trade]").click(), "ok"');
    await UntilEval(b, shown("MenuTraining"), "true");
    from = b.lines.length;
    await b.command("close", "ok");
    await b.waitLine(logLine("Есть процессы Training = true, Trading = false"), 60000, from);
    await UntilEval(b, 'String(!!document.getElementById("BeforeClose"))', "true");
    await Snapshot(b, "journey-window-close-question");
    await Eval(b, 'document.getElementById("BeforeCloseCancel").click(), "ok"');
    await b.waitLine(logLine("Выход из цикла ожидания"), 60000, from);
    await UntilEval(b, 'String(!!document.getElementById("BeforeClose"))', "false");
    assert.equal(await Eval(b, 'String(!!document.getElementById("MainMenuItems"))'), "true");
    assert.equal(b.proc.exitCode, null, "the program keeps running");

    // SIGTERM asks like the close button; "yes" ends the program with its closing lines.
    from = b.lines.length;
    b.proc.kill("SIGTERM");
    await b.waitLine(logLine("Есть процессы Training = true, Trading = false"), 60000, from);
    await UntilEval(b, 'String(!!document.getElementById("BeforeClose"))', "true");
    // The listed set has no run behind it that could end at the program's cancel.
    await b.command("training -", "ok");
    assert.deepEqual(await EvalToExit(b, 'document.getElementById("BeforeCloseClose").click(), "ok"'), { code: 0, signal: null });

    const log = LogFile(b.folder);
    const last = log.slice(-4);
    for (const t of ["Приложение завершиило работу", " Программа завершена нормально", "Стоп. Программа. Программа завершена нормально"])
      assert.ok(last.includes(t), "the log ends without " + JSON.stringify(t) + ":\n" + last.join("\n"));
    assert.equal(log[log.length - 1], "Стоп. Программа. Программа завершена нормально");
    const closing = log.slice(log.lastIndexOf("Приложение собирается завершить работу"));
    assert.ok(closing.some((l) => l.startsWith("Повторный вызов. Закрываем.")), closing.join("\n"));

    // Nothing in this run was meant to fail.
    const errors = log.filter((l) => l.includes("ОШИБКА!!!"));
    assert.deepEqual(errors, [], errors.join("\n"));
    // No key in the clear: neither the pair nor the key that encrypts it, in any form.
    const cipherKey = fs.readFileSync(path.join(config, "zentrova", "cipher.key"));
    const all = b.lines.join("\n") + "\n" + log.join("\n");
    for (const secret of [ApiKey, SecretKey, cipherKey.toString("hex"), cipherKey.toString("base64"), cipherKey.toString("latin1")])
      assert.ok(!all.includes(secret) && !all.toLowerCase().includes(secret.toLowerCase()), "a secret is logged");
  } catch (e) {
    // The run's log beside the failure: the page's own state is gone with the window.
    process.stderr.write(b.lines.filter((l) => !l.startsWith("eval ")).join("\n") + "\n");
    throw e;
  } finally {
    await b.stop();
    fs.rmSync(config, { recursive: true, force: true });
  }
});
