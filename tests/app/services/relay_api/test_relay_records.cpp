/*
 * Checks how the relay records (connection, job, job report, pending report and archived report)
 * read from and write to JSON. Each record is read with fromJson, which throws DataError on a
 * missing or mistyped key, and written with toJson, whose dump must match an exact key order. A
 * written record must read back equal to the original. The connection tests also pin how the firm
 * token enters the print-jobs address and how the connection key is formed. The job tests pin
 * strict typing, lenient created_at parsing and the French status labels.
 */
#include "app/core/failure.h"
#include "app/models/relay.h"
#include "tests/app/services/relay_api/qt_printers.h"

#include <gtest/gtest.h>

namespace pellix::app {
namespace {

// Valid connection with the five required keys and no firm_token; each test copies it and edits
// one key, so that key is the only fault in a case.
Json connectionJson() {
    return Json::parse(R"({"url": "https://pellix.example.com", "token": "secret",
        "device_id": "dev-1", "device_name": "Poste 1", "firm_name": "Atelier"})");
}

// toJson writes firm_token even when absent, as null, after the five read keys, and reading that
// output back gives an equal connection.
TEST(RelayConnectionJson, WritesSixKeysInOrderWithNullFirmToken) {
    const RelayConnection connection = RelayConnection::fromJson(connectionJson());
    EXPECT_EQ(connection.toJson().dump(),
              R"({"url":"https://pellix.example.com","token":"secret","device_id":"dev-1",)"
              R"("device_name":"Poste 1","firm_name":"Atelier","firm_token":null})");
    EXPECT_EQ(RelayConnection::fromJson(connection.toJson()), connection);

    // firm_token is optional on input, but a string value is kept exactly as given.
    Json withToken = connectionJson();
    withToken["firm_token"] = "atelier";
    EXPECT_EQ(RelayConnection::fromJson(withToken).firmToken(), QStringLiteral("atelier"));
}

// Each case breaks one key of an otherwise valid record: a null url counts as mistyped rather than
// absent, and firm_token accepts neither a number nor a boolean.
TEST(RelayConnectionJson, RefusesMissingOrMistypedFields) {
    const struct {
        const char* key;
        Json value; // null value with remove=true removes the key
        bool remove;
    } cases[] = {
        {"url", nullptr, true},
        {"token", nullptr, true},
        {"device_id", nullptr, true},
        {"device_name", nullptr, true},
        {"firm_name", nullptr, true},
        {"url", nullptr, false},
        {"token", 42, false},
        {"device_id", 7, false},
        {"firm_name", Json::array(), false},
        {"firm_token", 3, false},
        {"firm_token", false, false},
    };
    for (const auto& c : cases) {
        Json json = connectionJson();
        if (c.remove) {
            json.erase(c.key);
        } else {
            // operator[] adds or replaces the key, so a null value stays present with JSON type
            // null.
            json[c.key] = c.value;
        }
        EXPECT_THROW(RelayConnection::fromJson(json), DataError) << c.key << " " << json.dump();
    }
    // The whole document must be an object: an array throws DataError rather than any other
    // exception.
    EXPECT_THROW(RelayConnection::fromJson(Json::array()), DataError);
}

// A record with several faults is refused for the first of them in key order, whatever the
// compiler does with the order of a call's arguments.
TEST(RelayRecordsJson, NameTheFirstFaultyKeyInTableOrder) {
    // Runs build and returns the DataError text, or "no failure" when nothing throws; any other
    // exception escapes and fails the test.
    const auto message = [](auto build) {
        try {
            build();
            return std::string("no failure");
        } catch (const DataError& e) {
            return std::string(e.what());
        }
    };
    // firstKey is the quoted key the message must name, for example the first report case lacks
    // job_id and has a number claim_token, and job_id is named because it comes first.
    const struct {
        const char* record;
        const char* json;
        const char* firstKey;
    } cases[] = {
        {"connection", R"({"token": 1, "firm_token": 2})", "« url »"},
        {"connection", R"({"url": "u", "token": "t", "device_id": 3, "firm_name": 4})",
         "« device_id »"},
        {"connection",
         R"({"url": "u", "token": "t", "device_id": "d", "device_name": "n", "firm_name": 4,)"
         R"( "firm_token": 5})",
         "« firm_name »"},
        {"report", R"({"claim_token": 1, "error": 2})", "« job_id »"},
        {"report", R"({"job_id": "j", "claim_token": "c", "state": 1, "error": 2})", "« state »"},
        {"report", R"({"job_id": "j", "claim_token": "c", "state": "s", "attempt_id": 1})",
         "« attempt_id »"},
        {"pending", R"({"report": {"job_id": 1}})", "« connection »"},
    };
    for (const auto& c : cases) {
        const Json json = Json::parse(c.json);
        // The record name picks the reader; in the pending case the nested report is faulty too,
        // but connection precedes report, so connection is named.
        const std::string text = std::string_view(c.record) == "connection"
                                     ? message([&] { RelayConnection::fromJson(json); })
                                 : std::string_view(c.record) == "report"
                                     ? message([&] { JobReport::fromJson(json); })
                                     : message([&] { PendingReport::fromJson(json); });
        // Only containment is checked, so the message may carry other text around the quoted key.
        EXPECT_NE(text.find(c.firstKey), std::string::npos) << c.json << " -> " << text;
    }
}

// pellixUri puts the percent-encoded firm token, when present, between the base URL and
// admin/print_jobs: "a b/c" becomes a%20b%2Fc so its slash cannot add a path segment, while the
// marks -_.!~*'() stay literal.
TEST(RelayConnection, KeyAndPellixUri) {
    const struct {
        std::optional<QString> firmToken;
        const char* uri;
    } cases[] = {
        {std::nullopt, "https://pellix.example.com/admin/print_jobs"},
        {QStringLiteral("atelier"), "https://pellix.example.com/atelier/admin/print_jobs"},
        {QStringLiteral("a b/c"), "https://pellix.example.com/a%20b%2Fc/admin/print_jobs"},
        {QStringLiteral("é?#&"), "https://pellix.example.com/%C3%A9%3F%23%26/admin/print_jobs"},
        {QStringLiteral("-_.!~*'()"), "https://pellix.example.com/-_.!~*'()/admin/print_jobs"},
    };
    for (const auto& [firmToken, uri] : cases) {
        const RelayConnection connection(
            QStringLiteral("https://pellix.example.com"), QStringLiteral("t"),
            QStringLiteral("dev-1"), QStringLiteral("Poste"), QStringLiteral("Atelier"), firmToken);
        // FullyEncoded makes the comparison see the escapes rather than decoded characters.
        EXPECT_EQ(connection.pellixUri().toString(QUrl::FullyEncoded).toStdString(), uri);
        // The key is the base URL and the device id joined by a slash, and it does not change with
        // the firm token.
        EXPECT_EQ(connection.key(), QStringLiteral("https://pellix.example.com/dev-1"));
    }
    const RelayConnection other(QStringLiteral("https://pellix.example.com"), QStringLiteral("t"),
                                QStringLiteral("dev-2"), QStringLiteral("Poste"),
                                QStringLiteral("Atelier"));
    // A different device id at the same URL gives a different key; this call leaves out the firm
    // token argument.
    EXPECT_NE(other.key(), QStringLiteral("https://pellix.example.com/dev-1"));
}

// Minimal job with the four required string keys; reprint, order_number, carrier, error and
// created_at are all absent.
Json jobJson() {
    return Json::parse(R"({"id": "j1", "filename": "label.pdf", "status": "queued",
        "sha256": "00ff"})");
}

// Absent optional keys give reprint false and empty optionals, a null error also gives no error,
// and a created_at ending in Z is read as UTC.
TEST(RelayJobJson, ReadsOptionalFieldsStrictly) {
    const RelayJob bare = RelayJob::fromJson(jobJson());
    EXPECT_EQ(bare.id(), QStringLiteral("j1"));
    EXPECT_FALSE(bare.reprint());
    EXPECT_FALSE(bare.orderNumber() || bare.carrier() || bare.error() || bare.createdAt());

    Json full = jobJson();
    full["reprint"] = true;
    full["order_number"] = "CMD-1";
    full["carrier"] = "Colissimo";
    full["error"] = nullptr;
    full["created_at"] = "2024-03-05T10:20:30Z";
    const RelayJob job = RelayJob::fromJson(full);
    EXPECT_TRUE(job.reprint());
    EXPECT_EQ(job.orderNumber(), QStringLiteral("CMD-1"));
    EXPECT_EQ(job.carrier(), QStringLiteral("Colissimo"));
    EXPECT_FALSE(job.error());
    ASSERT_TRUE(job.createdAt());
    EXPECT_EQ(job.createdAt()->toUTC(), QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30), Qt::UTC));
}

// Only a JSON true counts; the string "true", the number 1 and null read as false without
// throwing, unlike order_number, carrier, error and created_at, which throw on a wrong type.
TEST(RelayJobJson, ReprintIsTrueOnlyForTheBooleanTrue) {
    const std::pair<Json, bool> cases[] = {
        {true, true}, {false, false}, {"true", false}, {1, false}, {nullptr, false},
    };
    for (const auto& [value, expected] : cases) {
        Json json = jobJson();
        json["reprint"] = value;
        EXPECT_EQ(RelayJob::fromJson(json).reprint(), expected) << value.dump();
    }
}

// An empty or unparsable string gives no time instead of an error, and an offset is applied, so
// 12:20:30.250+02:00 is 10:20:30.250 UTC, while a time with no zone or a bare date is read as
// local time.
TEST(RelayJobJson, CreatedAtParsesOrGivesNoTime) {
    const struct {
        Json value;
        std::optional<QDateTime> expected;
    } cases[] = {
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {"hier", std::nullopt},
        {"2024-13-40", std::nullopt},
        {"2024-03-05T10:20:30Z", QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30), Qt::UTC)},
        {"2024-03-05T12:20:30.250+02:00",
         QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30, 250), Qt::UTC)},
        {"2024-03-05T10:20:30", QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30))},
        {"2024-03-05", QDateTime(QDate(2024, 3, 5), QTime(0, 0))},
    };
    for (const auto& [value, expected] : cases) {
        Json json = jobJson();
        json["created_at"] = value;
        const auto createdAt = RelayJob::fromJson(json).createdAt();
        ASSERT_EQ(createdAt.has_value(), expected.has_value()) << value.dump();
        if (expected) {
            // Comparing epoch milliseconds checks the instant, milliseconds included, whatever
            // zone each side carries.
            EXPECT_EQ(createdAt->toMSecsSinceEpoch(), expected->toMSecsSinceEpoch())
                << value.dump();
        }
    }
    // A missing created_at gives no time, as null does.
    Json missing = jobJson();
    EXPECT_FALSE(RelayJob::fromJson(missing).createdAt());
}

// A wrong JSON type throws instead of being converted, for required and optional keys alike, and
// so does a null filename; a numeric created_at is refused although a bad date string is not.
TEST(RelayJobJson, RefusesWrongTypesWithoutConverting) {
    const std::pair<const char*, Json> cases[] = {
        {"id", 12},
        {"filename", nullptr},
        {"status", true},
        {"sha256", Json::object()},
        {"order_number", 5},
        {"carrier", 1.5},
        {"error", Json::array()},
        {"created_at", 1700000000},
    };
    for (const auto& [key, value] : cases) {
        Json json = jobJson();
        json[key] = value;
        EXPECT_THROW(RelayJob::fromJson(json), DataError) << key;
    }
    // All four required keys must be present.
    for (const char* key : {"id", "filename", "status", "sha256"}) {
        Json json = jobJson();
        json.erase(key);
        EXPECT_THROW(RelayJob::fromJson(json), DataError) << key;
    }
}

// Each known status has a fixed French label, while an unknown or differently cased status such as
// on_hold or Queued shows as itself and sets neither flag. needsAttention covers needs_review and
// failed_before_send, and inProgress covers queued, claimed and printing.
TEST(RelayJob, StatusLabelsAndFlags) {
    const struct {
        const char* status;
        QString label;
        bool needsAttention;
        bool inProgress;
    } cases[] = {
        {"queued", QStringLiteral("En attente"), false, true},
        {"claimed", QStringLiteral("Préparation"), false, true},
        {"printing", QStringLiteral("Transmission en cours"), false, true},
        {"submitted_to_device", QStringLiteral("Transmis à l’imprimante"), false, false},
        {"needs_review", QStringLiteral("À vérifier"), true, false},
        {"failed_before_send", QStringLiteral("Échec avant envoi"), true, false},
        {"cancelled", QStringLiteral("Annulé"), false, false},
        {"resolved", QStringLiteral("Vérifié"), false, false},
        {"on_hold", QStringLiteral("on_hold"), false, false},
        {"Queued", QStringLiteral("Queued"), false, false},
    };
    for (const auto& c : cases) {
        Json json = jobJson();
        json["status"] = c.status;
        const RelayJob job = RelayJob::fromJson(json);
        EXPECT_EQ(job.statusLabel(), c.label) << c.status;
        EXPECT_EQ(job.needsAttention(), c.needsAttention) << c.status;
        EXPECT_EQ(job.inProgress(), c.inProgress) << c.status;
    }
}

// A report is written as job_id, claim_token and state, then attempt_id only when given, then
// error. The two factories fix the state and the French error text, and an empty error is written
// as "" rather than left out.
TEST(JobReportJson, KeyOrderAndFixedTexts) {
    EXPECT_EQ(JobReport::interrupted(QStringLiteral("j1"), QStringLiteral("c1")).toJson().dump(),
              R"({"job_id":"j1","claim_token":"c1","state":"needs_review",)"
              R"("error":"Interruption avant confirmation du résultat."})");
    EXPECT_EQ(JobReport::notSent(QStringLiteral("j1"), QStringLiteral("c1")).toJson().dump(),
              R"({"job_id":"j1","claim_token":"c1","state":"failed_before_send",)"
              R"("error":"Préparation impossible avant transmission."})");
    const JobReport answered(QStringLiteral("j1"), QStringLiteral("c1"),
                             QStringLiteral("submitted_to_device"),
                             QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"), QString());
    EXPECT_EQ(answered.toJson().dump(),
              R"({"job_id":"j1","claim_token":"c1","state":"submitted_to_device",)"
              R"("attempt_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","error":""})");
    EXPECT_EQ(JobReport::fromJson(answered.toJson()), answered);

    // A pending report is written as the connection key, in the form key() builds, followed by the
    // report it belongs to.
    const PendingReport pending(QStringLiteral("https://a.example/dev-1"), answered);
    EXPECT_EQ(pending.toJson().dump(), R"({"connection":"https://a.example/dev-1","report":)" +
                                           answered.toJson().dump() + "}");
    EXPECT_EQ(PendingReport::fromJson(pending.toJson()), pending);

    // attempt_id may be absent on reading, but when present it must be a string.
    Json badAttempt = answered.toJson();
    badAttempt["attempt_id"] = nullptr;
    EXPECT_THROW(JobReport::fromJson(badAttempt), DataError);
}

// formatReviewedAt writes UTC with three decimals, or six when the microseconds are not whole
// milliseconds: 120000 µs gives .120, 999999 µs gives .999999 and 1 µs gives .000001.
TEST(ArchivedReportJson, ReviewedAtHasMillisecondsAndMicrosecondsOnlyWhenSet) {
    using namespace std::chrono;
    const sys_days day = sys_days(year(2024) / 3 / 5);
    const struct {
        Microseconds moment;
        const char* text;
    } cases[] = {
        {day + hours(9) + minutes(8) + seconds(7), "2024-03-05T09:08:07.000Z"},
        {day + hours(9) + milliseconds(120), "2024-03-05T09:00:00.120Z"},
        {day + hours(23) + minutes(59) + seconds(59) + microseconds(999999),
         "2024-03-05T23:59:59.999999Z"},
        {day + microseconds(1), "2024-03-05T00:00:00.000001Z"},
        {sys_days(year(1999) / 12 / 31) + microseconds(120000), "1999-12-31T00:00:00.120Z"},
    };
    const PendingReport pending(QStringLiteral("https://a.example/dev-1"),
                                JobReport::interrupted(QStringLiteral("j"), QStringLiteral("c")));
    // The archived record is the pending record's keys plus reviewed_at, and reading it back must
    // give an equal record, so parsing recovers the exact microseconds.
    for (const auto& [moment, text] : cases) {
        EXPECT_EQ(ArchivedReport::formatReviewedAt(moment).toStdString(), text);
        const ArchivedReport archived(pending, moment);
        const Json json = archived.toJson();
        EXPECT_EQ(json.dump(), R"({"connection":"https://a.example/dev-1","report":)" +
                                   pending.report().toJson().dump() + R"(,"reviewed_at":")" + text +
                                   "\"}");
        EXPECT_EQ(ArchivedReport::fromJson(json), archived);
    }
    // Reading is strict: a time without decimals and one with a trailing newline both throw
    // DataError.
    for (const char* refused : {"2024-03-05T09:08:07Z", "2024-03-05T09:08:07.000Z\n"}) {
        EXPECT_THROW(ArchivedReport::parseReviewedAt(QString::fromLatin1(refused)), DataError)
            << refused;
    }
}

} // namespace
} // namespace pellix::app
