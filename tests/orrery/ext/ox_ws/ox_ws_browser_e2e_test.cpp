// The WebSocket transport in the real daemon as a browser reaches it: Debian's Chromium, headless,
// runs a page served here that talks to the daemon and posts what it saw back to this server.

#include "../ox_sock/transport_daemon.h"

#include <http_test_server.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <csignal>
#include <unistd.h>

using namespace TransportTest;

namespace {

// Logs in, sends each message and checks that every answer carries its call's id back with a
// result; posts {"results": [{"bytes", "ok", "reply_bytes"}...]} to /result, or how it ended.
// Chromium sends a message of more than 64 KiB in frames cut at arbitrary bytes.
QByteArray page(quint16 port)
{
    return QStringLiteral(R"(<!doctype html>
<meta charset="utf-8">
<script>
const unit = "漢字かなカナ한글😀\u2028ü ";
const encoder = new TextEncoder();
const bytes = s => encoder.encode(s).length;
const call = id => JSON.stringify({id: id, method: "session.version"});
// One call of about 190 KB, and a batch of 65,537 bytes, one over what goes in one frame.
const head = unit.repeat(Math.floor(65000 / bytes(unit)));
const shape = pad => "[" + call(head) + "," + call(pad) + "]";
const messages = [call(unit.repeat(Math.ceil(190000 / bytes(unit)))), shape("x".repeat(65537 - bytes(shape(""))))];

function matches(sent, reply) {
  const s = JSON.parse(sent), r = JSON.parse(reply);
  const calls = [].concat(s), answers = [].concat(r);
  return Array.isArray(s) === Array.isArray(r) && calls.length === answers.length &&
         calls.every((c, i) => answers[i].id === c.id && "result" in answers[i]);
}

const results = [];
let step = -1, done = false;
const report = extra => fetch("/result", {method: "POST", body: JSON.stringify(Object.assign({results}, extra))});
const ws = new WebSocket("ws://127.0.0.1:%1/");
ws.onopen = () => ws.send(JSON.stringify({id: 1, method: "session.create", params: {user: "admin", token: "%2"}}));
ws.onmessage = e => {
  if (step < 0 && !("result" in JSON.parse(e.data))) {
    done = true;
    report({login: e.data});
    return;
  }
  if (step >= 0)
    results.push({bytes: bytes(messages[step]), ok: matches(messages[step], e.data), reply_bytes: bytes(e.data)});
  if (++step < messages.length) {
    ws.send(messages[step]);
    return;
  }
  done = true;
  report({});
  ws.close();
};
ws.onclose = e => { if (!done) report({closed: e.code}); };
</script>
)")
        .arg(port)
        .arg(QLatin1String(ADMIN_PASSWORD))
        .toUtf8();
}

} // namespace

TEST(WebSocketBrowser, LongMessagesOfAPageAreAnsweredWhateverChromiumCutsThemInto)
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh --test installs it)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    httptest::Server web;
    ASSERT_NE(web.port(), 0);
    // The page's origin is this server's: listed, as a console served from elsewhere would be.
    Daemon daemon(dir.path());
    quint16 port = 0;
    ASSERT_TRUE(daemon.startReadyRetrying([&] {
        port = freePort();
        daemon.writeConfig({QStringLiteral("websocket.interface=127.0.0.1:%1").arg(port),
                            QStringLiteral("websocket.allowed_origins=http://127.0.0.1:%1").arg(web.port())});
    })) << daemon.output().toStdString();
    httptest::Response html;
    html.body = page(port);
    html.headers.append({QByteArray("Content-Type"), QByteArray("text/html; charset=utf-8")});
    web.route(QStringLiteral("/page.html"), html);
    httptest::Response none;
    none.status = 204;
    web.route(QStringLiteral("/result"), none);

    QProcess browser;
    // A process group of its own, so that its helper processes go with it.
    browser.setChildProcessModifier([] { ::setsid(); });
    browser.setStandardOutputFile(QProcess::nullDevice());
    browser.setStandardErrorFile(dir.filePath(QStringLiteral("chromium.log")));
    browser.start(chromium,
                  {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                   QStringLiteral("--disable-dev-shm-usage"), QStringLiteral("--no-first-run"),
                   QStringLiteral("--disable-background-networking"),
                   QStringLiteral("--user-data-dir=") + dir.filePath(QStringLiteral("profile")),
                   web.url(QStringLiteral("/page.html"))});
    ASSERT_TRUE(browser.waitForStarted());
    const bool reported = web.wait_for_requests(1, 120000, QStringLiteral("/result"));
    const qint64 group = browser.processId();
    browser.terminate();
    if (!browser.waitForFinished(15000)) {
        browser.kill();
        browser.waitForFinished();
    }
    // Its helpers, if any outlived it (0 would name this test's own group).
    if (group > 0)
        ::kill(pid_t(-group), SIGKILL);
    QFile log(dir.filePath(QStringLiteral("chromium.log")));
    ASSERT_TRUE(reported) << "the page reported nothing; chromium said: "
                          << (log.open(QIODevice::ReadOnly) ? log.readAll().right(4000).toStdString() : std::string());

    const QJsonObject seen = QJsonDocument::fromJson(web.requests(QStringLiteral("/result")).first().body).object();
    const QByteArray shown = QJsonDocument(seen).toJson(QJsonDocument::Compact);
    EXPECT_FALSE(seen.contains("closed")) << shown.toStdString();
    EXPECT_FALSE(seen.contains("login")) << shown.toStdString();
    const QJsonArray results = seen.value("results").toArray();
    ASSERT_EQ(results.size(), 2) << shown.toStdString();
    EXPECT_GT(results[0].toObject().value("bytes").toInt(), 190000);
    EXPECT_EQ(results[1].toObject().value("bytes").toInt(), 65537);
    for (const QJsonValue& result : results)
        EXPECT_TRUE(result.toObject().value("ok").toBool()) << shown.toStdString();
}
