/*
 * Moves whole JSON arrays between the daemon and a file or the standard streams. An export settles
 * the overwrite question, then fetches, then writes; an import reads and parses its input, checks
 * the elements and only then stores, so input that is refused here does not reach the daemon. The
 * daemon's part comes in as callbacks, which daemon_step() runs, turning a missing client or a
 * VException into STOP_FAILURE.
 */
#include "orreryctl_array_transfer.h"

#include "orreryctl_console.h"
#include "orreryctl_line_check.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "orreryctl_private_file.h"

#include <ox_install_dirs.h>
#include <vexception.h>

#include <QFile>
#include <QJsonDocument>


namespace OrreryCtl {

QString daemon_etc_dir()
{
    return VornPHPX::etc_dir();
}

Result parse_transfer_options(QStringList& args, const QString& subcommand, std::optional<QString>* file, bool* yes)
{
    while (!args.isEmpty()) {
        const QString& first = args.constFirst();
        if (first == QLatin1String("--") || !first.startsWith(QLatin1Char('-')))
            break;
        // With a null `file` the subcommand takes no such option, and "-f" falls through to the
        // invalid-option message; `yes` works alike. A repeated "-f a -f b" keeps b.
        if (file) {
            QString value;
            const Result r = match_option_value(args, QStringLiteral("--file"), QStringLiteral("-f"), &value);
            if (r == OPTION_MISSING_VALUE)
                return STOP_FAILURE;
            if (r == OPTION_MATCHED) {
                *file = value;
                continue;
            }
        }
        if (yes && match_option_value(args, QStringLiteral("--yes"), QStringLiteral("-y"), nullptr) == OPTION_MATCHED) {
            *yes = true;
            continue;
        }
        print_err("\nInvalid option '{}' for the subcommand '{}'\n", first, subcommand);
        return STOP_FAILURE;
    }
    return CONTINUE;
}

bool confirm_overwrite(const std::optional<QString>& file)
{
    if (!file)
        return true;
    if (const std::optional<QString> why = PrivateFile::refusal(*file)) {
        print_err("Failed to open file '{}': {}\n", *file, *why);
        return false;
    }
    if (!QFile::exists(*file))
        return true;
    print_out("Are you sure you want to overwrite '{}'?", *file);
    return confirm(true);
}

void write_array_export(const QJsonArray& array, const std::optional<QString>& file)
{
    const QByteArray text = QJsonDocument(array).toJson(QJsonDocument::Indented);
    if (!file) {
        print_out("{}\n", text.toStdString());
        return;
    }
    // Written as a new private file and renamed over the old one, so that a full disk or a broken
    // write leaves the old export whole rather than a cut one.
    PrivateFile out(*file);
    if (!out.open())
        throw VException(fmt::format("Failed to open file '{}': {}", *file, out.error()));
    if (!out.write(text) || !out.commit())
        throw VException(fmt::format("Failed to write file '{}': {}", *file, out.error()));
}

namespace {

std::variant<QByteArray, Result> read_file(const QString& file, bool yes, const ArrayImport& how)
{
    if (!QFile::exists(file)) {
        print_err("File '{}' does not exist\n", file);
        return STOP_FAILURE;
    }
    // Without a terminal there is nobody to ask, so a script's import goes ahead as if --yes were
    // given. An empty answer or the end of input declines.
    if (how.file_question && !yes && stdin_is_tty()) {
        print_to(stdout, how.file_question, file);
        if (!confirm(false))
            return STOP_FAILURE;
    }
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        print_err("Failed to open file '{}'\n", file);
        return STOP_FAILURE;
    }
    const QByteArray bytes = in.readAll();
    if (bytes.isEmpty()) {
        print_err("File '{}' is empty\n", file);
        return STOP_FAILURE;
    }
    return bytes;
}

std::variant<QByteArray, Result> read_stdin(const ArrayImport& how)
{
    QFile in;
    // DontCloseHandle keeps stdin open when `in` is destroyed.
    if (!in.open(stdin, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        print_err("Failed to read from stdin\n");
        return STOP_FAILURE;
    }
    if (how.notice_always || stdin_is_tty()) {
        print_out("{}", how.notice);
        // The notice may lack a line feed; without the flush it could stay in the buffer while
        // readAll() waits.
        std::fflush(stdout);
    }
    const QByteArray bytes = in.readAll();
    if (bytes.isEmpty()) {
        print_err("\nEmpty input!\n");
        // Unlike an empty file, which is a failure, empty standard input ends the command as a
        // success with nothing stored.
        return STOP_SUCCESS;
    }
    return bytes;
}

} // namespace

std::variant<QJsonArray, Result> read_array_import(const std::optional<QString>& file, bool yes, const ArrayImport& how)
{
    // Standard input or a FIFO is read once.
    LineCheck::work_begins();
    const std::variant<QByteArray, Result> input = file ? read_file(*file, yes, how) : read_stdin(how);
    if (const Result* r = std::get_if<Result>(&input))
        return *r;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(std::get<QByteArray>(input), &error);
    if (error.error != QJsonParseError::NoError) {
        print_to(stderr, how.parse_error, error.errorString(), error.offset);
        return STOP_FAILURE;
    }
    // An object such as {"a":1} parses but is refused here, while [] passes and, with no element
    // to fail the check in import_array(), is handed on to be stored.
    if (!document.isArray()) {
        print_to(stderr, how.not_array);
        return STOP_FAILURE;
    }
    return document.array();
}

namespace {

// Runs one daemon step; `step` returns false when the client was missing (already said).
Result daemon_step(const std::function<bool()>& step)
{
    try {
        // Only VException is turned into a result; other exceptions pass through to the caller.
        return step() ? CONTINUE : STOP_FAILURE;
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return STOP_FAILURE;
    }
}

} // namespace

Result export_array(const std::optional<QString>& file, const FetchArray& fetch)
{
    if (!confirm_overwrite(file))
        return STOP_FAILURE;
    // Writing inside the step lets a file error, also a VException, be logged like the daemon's.
    // Without an array nothing is written and an older file stays.
    return daemon_step([&] {
        const std::optional<QJsonArray> array = fetch();
        if (array)
            write_array_export(*array, file);
        return array.has_value();
    });
}

Result import_array(const std::optional<QString>& file, bool yes, const ArrayImport& how, const StoreArray& store)
{
    const std::variant<QJsonArray, Result> input = read_array_import(file, yes, how);
    if (const Result* r = std::get_if<Result>(&input))
        return *r;
    const QJsonArray& array = std::get<QJsonArray>(input);
    if (how.not_strings) {
        // One wrong element refuses the whole import: ["a", 1] stores nothing, not even "a".
        for (const QJsonValue& element : array) {
            if (!element.isString()) {
                print_to(stderr, how.not_strings);
                return STOP_FAILURE;
            }
        }
    }
    return daemon_step([&] {
        const std::optional<quint32> cid = store(array);
        if (cid)
            print_to(stdout, how.imported, *cid);
        // Whether an id came back decides, not its value: an id of 0 is still a success.
        return cid.has_value();
    });
}

Result load_default_array(bool yes, const char* question, const LoadDefaults& load, const char* loaded)
{
    // A declined question returns the same STOP_FAILURE as a failed load, but before anything is
    // loaded.
    if (question && !yes && stdin_is_tty()) {
        print_to(stdout, question);
        if (!confirm(false))
            return STOP_FAILURE;
    }
    const Result r = daemon_step(load);
    if (r == CONTINUE)
        print_to(stdout, loaded);
    return r;
}

} // namespace OrreryCtl
