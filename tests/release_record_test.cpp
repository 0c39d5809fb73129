// The release and key-set records' line format, and the walk along a key rotation: tables of
// texts that must be read, refused, and of chains that must be followed or refused.
#include "formats/release_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/trusted_keys.h"
#include "support/hex_text.h"

namespace korvane {
namespace {

// Checks signed text records from writing to parsing, then the walk that moves a set of trusted
// keys forward step by step. The format tests build a statement, append signature lines and parse
// the result, or feed the parsers texts that break one rule of the format. The chain tests skip
// the text and build key-set records in memory with real Ed25519 signatures, because the walk
// verifies them. Keys come from fixed seeds, so each run sees the same ids and signatures.
const std::string kDigest(64, 'a');
// 128 hex digits are the 64 bytes of an Ed25519 signature; the parser checks only its form, so
// these bytes need not verify.
const std::string kSignatureHex(128, 'b');

// Wraps `middle` in a valid first line and one valid signature, so that a refusal comes from
// `middle` or from `tail`, which lands after the signature. Both must bring their own line breaks.
std::string release_text(const std::string& middle, const std::string& tail = "") {
    return "release-record 1\n" + middle + "signature 0011223344556677 " + kSignatureHex + "\n" +
           tail;
}

TEST(ReleaseRecordTest, ReadsWhatTheWriterWrites) {
    ReleaseRecord record;
    record.sequence = 1734300000;
    record.expires = 1798761600;  // 2027-01-01T00:00:00Z
    record.exe = {"My App.exe", "2.0.10.0", 123456, kDigest};
    record.archive = ReleaseFile{"My.zip", "", 77, std::string(64, 'c')};
    const std::string statement = release_statement(record);
    // The statement is compared byte for byte because signatures are made over exactly this text.
    // The file name comes last on its line, which lets `My App.exe` contain a space, and the
    // archive line has no version field.
    EXPECT_EQ(statement,
              "release-record 1\nsequence 1734300000\nexpires 2027-01-01T00:00:00Z\n"
              "exe 2.0.10.0 123456 " +
                  kDigest + " My App.exe\narchive 77 " + std::string(64, 'c') + " My.zip\n");
    const std::vector<RecordSignature> signatures = {
        {"0011223344556677", std::vector<unsigned char>(64, 0xbb)}};
    const ReleaseRecord read = parse_release_record(signed_record_text(statement, signatures));
    // The parser must hand back the signed part unchanged, without the signature lines, or a later
    // verification would run over different bytes.
    EXPECT_EQ(read.statement, statement);
    EXPECT_EQ(read.sequence, record.sequence);
    EXPECT_EQ(read.expires, record.expires);
    EXPECT_EQ(read.exe.name, "My App.exe");
    EXPECT_EQ(read.exe.version, "2.0.10.0");
    EXPECT_EQ(read.exe.size, 123456u);
    ASSERT_TRUE(read.archive);
    EXPECT_EQ(read.archive->name, "My.zip");
    ASSERT_EQ(read.signatures.size(), 1u);
    EXPECT_EQ(read.signatures[0].key_id, "0011223344556677");

    // Both fields are optional. A missing archive must still be written as `archive none`, since
    // the parser refuses a record with no archive line at all.
    record.archive.reset();
    record.expires.reset();
    const ReleaseRecord bare =
        parse_release_record(signed_record_text(release_statement(record), signatures));
    EXPECT_FALSE(bare.archive);
    EXPECT_FALSE(bare.expires);
}

TEST(ReleaseRecordTest, RefusesEverythingElse) {
    const std::string exe = "exe 1.0.0.0 10 " + kDigest + " app.exe\n";
    const std::string body = "sequence 5\n" + exe + "archive none\n";
    const std::string signature = "signature 0011223344556677 " + kSignatureHex + "\n";
    // Several entries sit just past a limit: 9223372036854775808 is 2^63, one more than a signed
    // 64-bit number holds, 65536 is one more than 16 bits hold, and the long name has 256
    // characters. Others are a second spelling of a valid value, such as `05`, upper-case hex or a
    // doubled space; refusing them leaves one text for each record.
    const std::string refused[] = {
        "",
        "release-record 2\n" + body + signature,
        "release-record 1\r\n" + body + signature,
        release_text(body).substr(0, release_text(body).size() - 1),  // no final line break
        "release-record 1\n" + body,                                  // no signature
        release_text("sequence 0\n" + exe + "archive none\n"),
        release_text("sequence 05\n" + exe + "archive none\n"),
        release_text("sequence -5\n" + exe + "archive none\n"),
        release_text("sequence 9223372036854775808\n" + exe + "archive none\n"),
        release_text("sequence 5\nsequence 6\n" + exe + "archive none\n"),
        release_text(exe + "sequence 5\narchive none\n"),  // order
        release_text("sequence 5\n" + exe),                // no archive line
        release_text("sequence 5\n" + exe + exe + "archive none\n"),
        release_text("sequence 5\n" + exe + "archive none\narchive none\n"),
        release_text("sequence 5\n" + exe + "archive none\nnote hello\n"),
        release_text("sequence 5\nexpires 2027-02-30T00:00:00Z\n" + exe + "archive none\n"),
        release_text("sequence 5\nexpires 1798761600\n" + exe + "archive none\n"),
        release_text("sequence 5\nexe 1.0.0 10 " + kDigest + " app.exe\narchive none\n"),
        release_text("sequence 5\nexe 1.0.0.65536 10 " + kDigest + " app.exe\narchive none\n"),
        release_text("sequence 5\nexe 1.0.0.0 10 " + std::string(64, 'A') +
                     " app.exe\narchive none\n"),
        release_text("sequence 5\nexe 1.0.0.0 10 " + kDigest + " \napp.exe\narchive none\n"),
        release_text("sequence 5\nexe 1.0.0.0 10 " + kDigest + " a\tb.exe\narchive none\n"),
        release_text("sequence 5\nexe 1.0.0.0 10 " + kDigest + " " + std::string(256, 'x') +
                     "\narchive none\n"),
        release_text("sequence 5\nexe  1.0.0.0 10 " + kDigest + " app.exe\narchive none\n"),
        release_text("sequence 5\n" + exe + "archive 10 " + kDigest + "\n"),
        release_text(body, signature),  // the same key twice
        release_text(body, "signature 00112233 " + kSignatureHex + "\n"),
        release_text(body, "signature 8899aabbccddeeff " + kSignatureHex + "00\n"),
        release_text(body, "sequence 6\n"),  // a statement line after the signatures
        release_text(body + std::string(9000, 'x') + "\n"),
    };
    for (const auto& text : refused) {
        EXPECT_THROW(parse_release_record(text), RecordFormatError) << text;
    }
}

TEST(ReleaseRecordTest, SecondFormatCarriesPathsAndExtensions) {
    ReleaseRecord record;
    record.format = 2;
    record.sequence = 12;
    record.exe = {"app.exe", "2.0.0.0", 10, kDigest};
    record.exe_path = "files/" + kDigest + "/app.exe";
    record.archive = ReleaseFile{"app.zip", "", 7, std::string(64, 'c')};
    record.archive_path = "files/cc/app.zip";
    record.extensions = {{"notes", "Caf%C3%A9 & more", false},
                         {"flag", "", false},
                         {"zst.exe", "5 " + kDigest + " files/x/app.exe.zst", false}};
    const std::string statement = release_statement_2(record);
    EXPECT_EQ(statement, "release-record 2\nsequence 12\nexe 2.0.0.0 10 " + kDigest +
                             " app.exe\nexe-path files/" + kDigest + "/app.exe\narchive 7 " +
                             std::string(64, 'c') +
                             " app.zip\narchive-path files/cc/app.zip\n+notes Caf%C3%A9 & "
                             "more\n+flag\n+zst.exe 5 " +
                             kDigest + " files/x/app.exe.zst\n");
    const std::vector<RecordSignature> signatures = {
        {"0011223344556677", std::vector<unsigned char>(64, 0xbb)}};
    const ReleaseRecord read = parse_release_record_2(signed_record_text(statement, signatures));
    EXPECT_EQ(read.format, 2);
    EXPECT_EQ(read.statement, statement);
    EXPECT_EQ(read.exe_path, record.exe_path);
    EXPECT_EQ(read.archive_path, record.archive_path);
    EXPECT_EQ(read.extensions, record.extensions);
    ASSERT_NE(find_extension(read, "flag"), nullptr);
    EXPECT_EQ(find_extension(read, "missing"), nullptr);
    EXPECT_EQ(read.signatures.size(), 1u);

    // Paths are optional; a record of the first format's facts alone reads as well.
    record.exe_path.reset();
    record.archive.reset();
    record.extensions.clear();
    EXPECT_FALSE(parse_release_record_2(signed_record_text(release_statement_2(record), signatures))
                     .exe_path);
}

TEST(ReleaseRecordTest, SecondFormatRefusesWhatItCannotTrust) {
    const std::string exe = "exe 1.0.0.0 10 " + kDigest + " app.exe\n";
    const std::string signature = "signature 0011223344556677 " + kSignatureHex + "\n";
    const auto text = [&](const std::string& middle) {
        return "release-record 2\nsequence 5\n" + middle + signature;
    };
    EXPECT_NO_THROW(parse_release_record_2(text(exe + "archive none\n+future.fact any text\n")));
    const std::string refused[] = {
        text(exe + "archive none\n!future.fact must be understood\n"),  // unknown critical
        text(exe + "archive none\n+Upper x\n"),
        text(exe + "archive none\n+-lead x\n"),
        text(exe + "archive none\n+" + std::string(41, 'a') + " x\n"),
        text(exe + "archive none\n+tab a\tb\n"),
        text(exe + "archive none\n+spaced \n"),
        text(exe + "archive none\nnote hello\n"),                  // neither known nor extension
        text("+early x\n" + exe + "archive none\n"),               // before the known lines
        text(exe + "archive none\narchive-path files/app.zip\n"),  // a path without an archive
        text(exe + "exe-path ../app.exe\narchive none\n"),
        text(exe + "exe-path /app.exe\narchive none\n"),
        text(exe + "exe-path files//app.exe\narchive none\n"),
        text(exe + "exe-path files\\app.exe\narchive none\n"),
        text(exe + "exe-path files/./app.exe\narchive none\n"),
        text(exe + "exe-path a b\narchive none\n"),
        text(exe + "archive none\nexe-path files/app.exe\n"),  // order
        text(exe + "archive none\n+big " + std::string(25000, 'x') + "\n"),
        "release-record 1\nsequence 5\n" + exe + "archive none\n" + signature,
    };
    for (const auto& refused_text : refused) {
        EXPECT_THROW(parse_release_record_2(refused_text), RecordFormatError) << refused_text;
    }
}

TEST(ReleaseRecordTest, KeySetRecordsRoundTripAndRefuseBadSets) {
    KeySetRecord record;
    record.step = 3;
    record.threshold = 2;
    // The two keys differ in their first byte, as a set that holds a key twice is refused. With
    // two keys, a threshold of 2 is the highest that can be met and must still be accepted.
    record.keys = {PublicKey{1}, PublicKey{2}};
    record.revoked = {"0011223344556677"};
    const std::string statement = key_set_statement(record);
    const std::vector<RecordSignature> signatures = {
        {"8899aabbccddeeff", std::vector<unsigned char>(64, 1)}};
    const KeySetRecord read = parse_key_set_record(signed_record_text(statement, signatures));
    EXPECT_EQ(read.statement, statement);
    EXPECT_EQ(read.step, 3u);
    EXPECT_EQ(read.threshold, 2u);
    EXPECT_EQ(read.keys, record.keys);
    EXPECT_EQ(read.revoked, record.revoked);

    const std::string key = "key " + std::string(64, '1') + "\n";
    const std::string signature = "signature 0011223344556677 " + kSignatureHex + "\n";
    // The line order is fixed: step, threshold, keys, revoked ids, signatures. Steps count from 1,
    // because step 0 is the built-in state before any rotation.
    const std::string refused[] = {
        "key-set 1\nstep 1\nthreshold 1\n" + signature,        // no key
        "key-set 1\nstep 1\nthreshold 2\n" + key + signature,  // threshold > keys
        "key-set 1\nstep 1\nthreshold 0\n" + key + signature,
        "key-set 1\nstep 1\nthreshold 1\n" + key + key + signature,  // a key twice
        "key-set 1\nstep 0\nthreshold 1\n" + key + signature,
        "key-set 1\nthreshold 1\nstep 1\n" + key + signature,
        "key-set 1\nstep 1\nthreshold 1\n" + key + "revoke 00\n" + signature,
        "key-set 1\nstep 1\nthreshold 1\nrevoke 0011223344556677\n" + key + signature,
        "release-record 1\nstep 1\nthreshold 1\n" + key + signature,
    };
    for (const auto& text : refused) {
        EXPECT_THROW(parse_key_set_record(text), RecordFormatError) << text;
    }
}

TEST(ReleaseRecordTest, UtcTimes) {
    EXPECT_EQ(utc_time_text(0), "1970-01-01T00:00:00Z");
    // 951782400 is 11016 days of 86400 seconds: 10957 days up to 2000-01-01, then 31 for January
    // and 28 to reach the leap day. The year 2000 is a leap year although it is divisible by 100.
    EXPECT_EQ(utc_time_text(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(parse_utc_time("2000-02-29T00:00:00Z"), 951782400);
    EXPECT_EQ(parse_utc_time("2027-12-31T23:59:59Z"), 1830297599);
    // One text fails for each kind of rule: the calendar, the hour's range, the separators, the
    // closing Z, the epoch as lower bound and the fixed width of the fields.
    for (const char* bad : {"1900-02-29T00:00:00Z", "2001-02-29T00:00:00Z", "2027-13-01T00:00:00Z",
                            "2027-01-01T24:00:00Z", "2027-01-01 00:00:00Z", "2027-01-01T00:00:00",
                            "1969-12-31T23:59:59Z", "2027-1-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_utc_time(bad)) << bad;
    }
}

// ---- the key rotation ----

struct TestKey {
    EvpPkey private_key;
    PublicKey public_key;
    std::string id;
};

TestKey make_key(unsigned char seed) {
    // The seed byte repeated 32 times is the whole private key, so different seeds give different
    // keys and the same seed always gives the same one.
    const std::vector<unsigned char> raw(32, seed);
    TestKey key{ed25519_private_key(raw), {}, ""};
    key.public_key = ed25519_raw_public_key(key.private_key.get());
    key.id = key_id_of(key.public_key);
    return key;
}

KeySetRecord step(std::uint64_t number, std::vector<const TestKey*> keys, std::uint32_t threshold,
                  std::vector<const TestKey*> signers, std::vector<std::string> revoked = {}) {
    KeySetRecord record;
    record.step = number;
    record.threshold = threshold;
    for (const auto* key : keys) record.keys.push_back(key->public_key);
    record.revoked = std::move(revoked);
    // The statement must be complete before the loop below signs it; a field changed afterwards
    // would not be covered by the signatures.
    record.statement = key_set_statement(record);
    // The signers are separate from `keys` because a step is approved by the set before it, not by
    // the set it introduces.
    for (const auto* signer : signers) {
        record.signatures.push_back(
            {signer->id, ed25519_sign(signer->private_key.get(), record.statement)});
    }
    return record;
}

TEST(KeyChainTest, KeyIdIsTheStartOfTheKeysDigest) {
    // SHA-256 of the RFC 8032 test key 1's public key, first 8 bytes.
    PublicKey key;
    const auto raw =
        from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value();
    std::copy(raw.begin(), raw.end(), key.begin());
    EXPECT_EQ(key_id_of(key), "21fe31dfa154a261");
}

TEST(KeyChainTest, FollowsAndRefusesChains) {
    const TestKey a = make_key(1), b = make_key(2), c = make_key(3), d = make_key(4),
                  e = make_key(5);
    // The starting state: key A alone, one signature needed, at step 0 with nothing revoked, so
    // the first record it accepts is step 1.
    const TrustedKeys builtin{{a.public_key}, 1, 0, {}};

    // A -> B -> C, followed in one walk.
    const TrustedKeys at_c =
        walk_key_chain(builtin, {step(1, {&b}, 1, {&a}), step(2, {&c}, 1, {&b}, {a.id})});
    EXPECT_EQ(at_c.step, 2u);
    // A step replaces the key set instead of adding to it, so neither A nor B remains.
    EXPECT_EQ(at_c.keys, std::vector<PublicKey>{c.public_key});
    EXPECT_EQ(at_c.revoked.count(a.id), 1u);
    // History already followed is passed over; a chain behind the state changes nothing.
    EXPECT_EQ(walk_key_chain(at_c, {step(1, {&b}, 1, {&a})}).keys, at_c.keys);
    EXPECT_EQ(walk_key_chain(at_c, {}).step, 2u);
    // A two-of-three set needs two signatures for the next step.
    const TrustedKeys two_of_three = walk_key_chain(builtin, {step(1, {&b, &c, &d}, 2, {&a})});
    // B and D meet the threshold of 2 set by step 1, without C. The new threshold of 1 applies
    // only from the step after this one.
    EXPECT_EQ(walk_key_chain(two_of_three, {step(2, {&e}, 1, {&b, &d})}).keys,
              std::vector<PublicKey>{e.public_key});

    // Each chain starts from `from` and breaks one rule. In the first, B signs its own
    // introduction and counts as 0 signatures, since only the current set counts. With the revoked
    // signer, C alone would meet the threshold of 1, yet A's extra signature still refuses the
    // record.
    struct Refused {
        const char* what;
        TrustedKeys from;
        std::vector<KeySetRecord> chain;
        const char* message;
    } cases[] = {
        {"signed by a key not trusted",
         builtin,
         {step(1, {&b}, 1, {&b})},
         "key rotation step 1 is signed by 0 of the trusted keys"},
        {"skips a step", builtin, {step(2, {&b}, 1, {&a})}, "begins at step 2, expected step 1"},
        {"repeats a step",
         builtin,
         {step(1, {&b}, 1, {&a}), step(1, {&c}, 1, {&a})},
         "goes from step 1 to step 1, expected step 2"},
        {"gap inside",
         builtin,
         {step(1, {&b}, 1, {&a}), step(3, {&c}, 1, {&b})},
         "goes from step 1 to step 3"},
        {"below threshold",
         two_of_three,
         {step(2, {&e}, 1, {&b})},
         "step 2 is signed by 1 of the trusted keys"},
        {"revoked signer", at_c, {step(3, {&d}, 1, {&c, &a})}, "signed by revoked key"},
        {"revoked key trusted again", at_c, {step(3, {&a, &d}, 1, {&c})}, "which is revoked"},
    };
    for (const auto& c : cases) {
        try {
            walk_key_chain(c.from, c.chain);
            // Reached only when the walk returns normally, which means that a chain which had to
            // be refused was followed.
            ADD_FAILURE() << c.what << ": followed";
        } catch (const RecordRefused& refused) {
            // Matching part of the message shows that the chain was refused for the intended
            // reason and not by another check that happened to fail first.
            EXPECT_NE(std::string(refused.what()).find(c.message), std::string::npos)
                << c.what << ": " << refused.what();
        }
    }

    // A signature by a trusted key over other bytes refuses the record.
    KeySetRecord forged = step(1, {&b}, 1, {&a});
    // The line is added after signing, so A's signature no longer matches the statement.
    forged.statement += "key " + std::string(64, '0') + "\n";
    EXPECT_THROW(walk_key_chain(builtin, {forged}), RecordRefused);
    // The hard limit on steps.
    std::vector<KeySetRecord> long_chain;
    // Each step hands the set from A back to A, so the chain is valid in everything but its
    // length, one step over the limit.
    for (std::uint64_t n = 1; n <= key_chain_max_steps + 1; ++n) {
        long_chain.push_back(step(n, {&a}, 1, {&a}));
    }
    EXPECT_THROW(walk_key_chain(builtin, long_chain), RecordRefused);
    // Without its last record the chain is exactly at the limit and must be followed to the end,
    // so the limit itself is allowed.
    long_chain.pop_back();
    EXPECT_EQ(walk_key_chain(builtin, long_chain).step, key_chain_max_steps);
}

}  // namespace
}  // namespace korvane
