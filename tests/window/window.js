"use strict";
// The desktop window of the program's start-up under Xvfb: the page inside gets the port
// through GetPortGUI, connects, reaches the main menu; the close is guarded while something works.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { Eval, EvalToExit, UntilEval } = require("./eval.js");
const { Backend, ScriptStartup } = require("../Web/support/backend.js");

const artefacts = process.env.WINDOW_ARTEFACTS || path.join(require("node:os").tmpdir(), "zentrova-window");

const logLine = (text) => (l) => l.startsWith("log ") && l.includes(text);

// Holds 8080, so the GUI server must take another port. Another test's backend may have it
// for a while, which would give it back just before this one's starts: this waits for it
// (null when it never came free, the port then taken for good).
async function Hold8080() {
  for (let i = 0; i < 120; i++) {
    const held = await new Promise((resolve) => {
      const s = net.createServer();
      s.once("error", () => resolve(null));
      s.listen(8080, "127.0.0.1", () => resolve(s));
    });
    if (held) return held;
    await new Promise((r) => setTimeout(r, 250));
  }
  return null;
}

async function WindowAtMainMenu() {
  const b = await Backend.start();
  await ScriptStartup(b);
  await b.command("close-answer", "ok");
  const portLine = await b.waitLine(logLine("Запрос на получение PortGUI"), 60000);
  assert.ok(portLine.endsWith("PortGUI " + b.port), portLine);
  await UntilEval(b, 'document.getElementById("MainMenuItems") ? "menu" : "no"', "menu");
  return b;
}

test("the window shows the page at the main menu; nothing running: a close request closes it", async () => {
  const held = await Hold8080();
  const b = await WindowAtMainMenu();
  try {
    assert.notEqual(b.port, 8080);
    assert.ok(b.hasLog("Приложение запущенно"));
    await b.waitLine(logLine("Загружены ресурсов фронтенда"));
    assert.equal(await Eval(b, "String(IsDesktopShell)"), "true");
    assert.equal(await Eval(b, 'String(document.getElementById("MenuFullScreen"))'), "null");
    assert.equal(await Eval(b, 'document.getElementById("MenuBinance").style.cursor'), "");
    assert.equal(await Eval(b, "document.title"), "Zentrova");
    const reqs = await b.requests();
    // The backend counts each frame in a task of its own, so two frames the page sends close
    // together may be counted in either order.
    assert.deepEqual(reqs.slice(0, 3), ["GUISettingsLoad", "GUIChartLoad", "BotLoad"]);
    assert.deepEqual(reqs.slice(3, 5).sort(), ["ExchangeInformation", "Price"]);

    fs.mkdirSync(artefacts, { recursive: true });
    const shot = path.join(artefacts, "window.png");
    fs.rmSync(shot, { force: true });
    assert.equal(await b.command("snapshot " + shot, "snapshot"), "snapshot 1");
    const png = fs.readFileSync(shot);
    assert.equal(png.subarray(1, 4).toString(), "PNG");
    assert.ok(png.length > 1000);

    const from = b.lines.length;
    await b.command("close", "ok");
    const exit = await b.exited;
    assert.deepEqual(exit, { code: 0, signal: null });
    const log = b.lines.slice(from).filter((l) => l.startsWith("log ")).map((l) => l.replace(/^log \S+ \S+ /, ""));
    const at = (t) => log.findIndex((l) => l === t);
    for (const t of ["Приложение собирается завершить работу", "Не закрываем. Будем ждать ответ пользователя.  G.CloseApp = ",
      "Нет процессов. Закрываем. ", "Повторный вызов. Закрываем.  G.CloseApp = Close", "Приложение завершиило работу"])
      assert.ok(at(t) >= 0, "log lacks " + JSON.stringify(t) + "\n" + log.join("\n"));
    assert.ok(at("Повторный вызов. Закрываем.  G.CloseApp = Close") > at("Нет процессов. Закрываем. "));
    assert.equal(log.filter((l) => l === "Приложение собирается завершить работу").length, 2);
    assert.ok(!log.some((l) => l.startsWith("Есть процессы")), "no question was asked");
    assert.ok(log.some((l) => l.includes("Программа завершена нормально")));
  } finally {
    if (held) held.close();
    await b.stop();
  }
});

test("training running: the page is asked; Cancel keeps the window, Close closes it", async () => {
  const b = await WindowAtMainMenu();
  try {
    await b.command("training set1", "ok");
    await b.command("close", "ok");
    await b.waitLine(logLine("Есть процессы Training = true, Trading = false"));
    await UntilEval(b, 'String(!!document.getElementById("BeforeClose"))', "true");
    assert.equal(await b.command("closeapp", "closeapp"), "closeapp Wait");
    const text = await Eval(b, 'document.getElementById("BeforeClose").textContent');
    assert.ok(text.includes("Обучение нейронной сети") && !text.includes("Автоторговля"), text);

    const from = b.lines.length;
    await Eval(b, 'document.getElementById("BeforeCloseCancel").click(), "clicked"');
    await b.waitLine(logLine(" Отменяем"), 60000, from);
    await b.waitLine(logLine("Выход из цикла ожидания"), 60000, from);
    assert.equal(await b.command("closeapp", "closeapp"), "closeapp ");
    assert.equal(await Eval(b, 'String(!!document.getElementById("MainMenuItems"))'), "true", "the window stays open");
    assert.equal(b.proc.exitCode, null);

    // Asked again, now with the bot working too; Close ends the program.
    await b.command("bot 1", "ok");
    await b.command("close", "ok");
    await b.waitLine(logLine("Есть процессы Training = true, Trading = true"), 60000, from);
    await UntilEval(b, 'String(!!document.getElementById("BeforeClose") && document.getElementById("BeforeClose").textContent.includes("Автоторговля"))', "true");
    // The listed set has no run behind it that could end at the program's cancel.
    await b.command("training -", "ok");
    const exit = await EvalToExit(b, 'document.getElementById("BeforeCloseClose").click(), "clicked"');
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.ok(b.lines.slice(from).some(logLine(" Закрываем")));
    assert.ok(b.lines.slice(from).some(logLine("Повторный вызов. Закрываем.  G.CloseApp = Close")));
  } finally {
    await b.stop();
  }
});

test("a second close request while the question is open closes at once", async () => {
  const b = await WindowAtMainMenu();
  try {
    await b.command("bot 1", "ok");
    await b.command("close", "ok");
    await b.waitLine(logLine("Есть процессы Training = false, Trading = true"));
    await UntilEval(b, 'String(!!document.getElementById("BeforeClose"))', "true");
    await b.command("close", "ok");
    assert.deepEqual(await b.exited, { code: 0, signal: null });
    assert.ok(b.hasLog("ОШИБКА!!!  G.CloseApp = Wait"));
  } finally {
    await b.stop();
  }
});

test("a browser page holding the GUI connection gets the question, not the window", async () => {
  const { LaunchBrowser, OpenPage } = require("../Web/support/browser.js");
  const b = await WindowAtMainMenu();
  const browser = await LaunchBrowser();
  try {
    const page = await OpenPage(browser, b.url);
    await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
    await b.command("training set1", "ok");
    await b.command("close", "ok");
    await page.waitForSelector("#BeforeClose", { timeout: 60000 });
    assert.equal(await Eval(b, 'String(!!document.getElementById("BeforeClose"))'), "false");
    await b.command("training -", "ok");
    await page.click("#BeforeCloseClose");
    assert.deepEqual(await b.exited, { code: 0, signal: null });
  } finally {
    await browser.close();
    await b.stop();
  }
});
