// The minisign check: signatures made here with libsodium, in both forms, against the changes an
// attacker could make; and the version order the updater relies on.
#include <sodium.h>

#include <QTest>
#include <cstring>

#include "base/crypto.h"
#include "core/app_config.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/updater.h"

using namespace quillon;

namespace {

// A fresh random key pair with a chosen id. Two objects made with the same id_byte share the id
// but not the secret, which the "other key" case uses.
struct TestKey {
  unsigned char pk[32], sk[64];
  unsigned char id[8];
  TestKey(unsigned char id_byte) {
    ::crypto_sign_keypair(pk, sk);
    // TestKey(1) has the id bytes 1 to 8, and TestKey(40) has 40 to 47.
    for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(id_byte + i);
  }
  std::string public_file() const {
    std::string raw = "Ed";
    // After the two letters come 8 id bytes and 32 key bytes, the 42 that parse_minisign_key
    // requires.
    raw.append(reinterpret_cast<const char*>(id), 8).append(reinterpret_cast<const char*>(pk), 32);
    return "untrusted comment: minisign public key\n" + base::base64_encode(raw) + "\n";
  }
  std::string sign(std::string_view data) const {
    unsigned char sig[64];
    ::crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), 64);
  }
  // A signature file; `id_of` gives the key id written into it.
  std::string minisig(std::string_view data, bool prehashed, std::string_view comment, const TestKey* id_of = nullptr) const {
    // What gets signed: the data itself, or its 64-byte hash in the prehashed form.
    std::string message(data);
    if (prehashed) {
      unsigned char h[64];
      ::crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(h), 64);
    }
    const std::string sig = sign(message);
    std::string line = prehashed ? "ED" : "Ed";
    // id_of changes only the id written here; the signature is still made with this object's
    // secret.
    line.append(reinterpret_cast<const char*>((id_of ? id_of : this)->id), 8).append(sig);
    // The last line signs the raw signature followed by the comment, the same message that finish
    // puts together.
    return "untrusted comment: signature\n" + base::base64_encode(line) + "\ntrusted comment: " + std::string(comment) +
           "\n" + base::base64_encode(sign(sig + std::string(comment))) + "\n";
  }
};

}  // namespace

class MinisignTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The tests call libsodium directly to make keys and signatures, so it has to be started before
  // the first TestKey.
  void initTestCase() { QVERIFY(::sodium_init() >= 0); }

  void signatures_data() {
    // Names the one thing that is altered; an empty string leaves everything intact.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("prehashed");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("good Ed") << "" << false << true;
    QTest::newRow("good ED") << "" << true << true;
    QTest::newRow("tampered file") << "file" << true << false;
    QTest::newRow("tampered file, Ed") << "file" << false << false;
    // This row fails at the comparison of ids. The next one has the right id and gets as far as
    // the signature check.
    QTest::newRow("wrong key id") << "key id" << true << false;
    QTest::newRow("other key, same id") << "other key" << true << false;
    QTest::newRow("bad trusted comment") << "comment" << true << false;
    // Not prehashed here, because the signature is made as "Ed" and only its label is changed
    // later.
    QTest::newRow("algorithm switched") << "algorithm" << false << false;
  }
  void signatures() {
    QFETCH(QString, change);
    QFETCH(bool, prehashed);
    QFETCH(bool, accepted);
    const TestKey key(1), other(40);
    const std::string data = "package bytes \x01\x02 and more";
    const std::string comment = "timestamp:1700000000\tfile:quillon-1.0.25.tar.gz\tversion:1.0.25";
    std::string sig;
    std::string checked = data;
    if (change == "key id") {
      // Signed with the right secret but carrying the id of other, so nothing but the id is wrong.
      sig = key.minisig(data, prehashed, comment, &other);
    } else if (change == "other key") {
      TestKey impostor(1);  // the trusted key's id, another secret
      sig = impostor.minisig(data, prehashed, comment);
    } else {
      sig = key.minisig(data, prehashed, comment);
    }
    // Flips the lowest bit of the fourth byte: "package" becomes "pacjage".
    if (change == "file") checked[3] ^= 1;
    // Both texts have 14 characters. The file's signature still matches, so only the global
    // signature can refuse this.
    if (change == "comment") sig.replace(sig.find("version:1.0.25"), 14, "version:1.0.99");
    if (change == "algorithm") {
      // The "Ed" signature relabelled as "ED": the hash was never signed.
      const auto start = sig.find('\n') + 1;
      // start and end enclose the second line, the Base64 one that holds algorithm, id and
      // signature.
      const auto end = sig.find('\n', start);
      auto raw = base::base64_decode(sig.substr(start, end - start));
      QVERIFY(raw.ok());
      (*raw)[1] = 'D';
      // With the new label verify_minisign hashes the data and checks the signature against that
      // hash, which must fail.
      sig.replace(start, end - start, base::base64_encode(*raw));
    }

    auto parsed = parse_minisign_key(base::base64_encode(key.public_file()));  // as the configuration holds it
    QVERIFY(parsed.ok());
    auto r = verify_minisign(*parsed, checked, sig);
    QVERIFY2(r.ok() == accepted, r.ok() ? "accepted" : r.error().text().c_str());
    if (accepted) {
      // The comment has to come back byte for byte, tabs included.
      QCOMPARE(QString::fromStdString(*r), QString::fromStdString(comment));
      // The version field follows a tab here, so this also covers the tab as a separator.
      QCOMPARE(trusted_comment_version(*r), std::string("1.0.25"));
    }
  }

  void the_configured_key_and_malformed_inputs() {
    // The stand-in key of the application configuration parses, id and all, and its comment names
    // that id in its 16 digits.
    auto k = parse_minisign_key(config::kUpdatePubkey);
    QVERIFY(k.ok());
    QCOMPARE(key_id_hex(k->key_id), std::string("0E810C7F4DF60A26"));
    // Decoded with Qt instead of the project's own function, so the comment line is read
    // independently of the parser under test.
    const QByteArray file = QByteArray::fromBase64(config::kUpdatePubkey);
    QCOMPARE(file.left(file.indexOf('\n')), QByteArray("untrusted comment: minisign public key 0E810C7F4DF60A26"));
    QVERIFY(!parse_minisign_key("").ok());
    // The two lines have the right shape, but four Base64 characters hold at most 3 bytes, far
    // from the 42 of a key.
    QVERIFY(!parse_minisign_key("untrusted comment: x\nRWQ=\n").ok());
    const TestKey key(1);
    auto parsed = parse_minisign_key(key.public_file());
    QVERIFY(parsed.ok());
    // No line, one line, and four lines whose first is not a comment: parse_signature refuses each
    // before a signature is checked.
    for (const char* sig : {"", "untrusted comment: x\n", "garbage\nline\ntrusted comment: x\nAAAA\n"}) {
      QVERIFY(!verify_minisign(*parsed, "data", sig).ok());
    }
    QCOMPARE(trusted_comment_version("timestamp:1 file:a"), std::string());
    // The first hit is only the tail of a longer word and must be passed over.
    QCOMPARE(trusted_comment_version("xversion:2.0.0 version:1.2.3"), std::string("1.2.3"));
  }

  void versions_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    // The expected result of compare_versions(a, b): 1 when a is newer, 0 when they are equal, -1
    // when a is older.
    QTest::addColumn<int>("order");
    QTest::newRow("patch") << "1.0.25" << "1.0.24" << 1;
    // Compared as text, "100" would come before "24".
    QTest::newRow("numeric, not text") << "1.0.100" << "1.0.24" << 1;
    QTest::newRow("minor over patch") << "1.1.0" << "1.0.99" << 1;
    QTest::newRow("major") << "2.0.0" << "1.99.99" << 1;
    QTest::newRow("equal") << "1.0.24" << "1.0.24" << 0;
    QTest::newRow("leading v") << "v1.0.24" << "1.0.24" << 0;
    QTest::newRow("build ignored") << "1.0.24+abc" << "1.0.24" << 0;
    QTest::newRow("release after its rc") << "1.0.25" << "1.0.25-rc.1" << 1;
    // The same for pre-release numbers: as text, "10" would come before "9".
    QTest::newRow("rc numbers") << "1.0.25-rc.10" << "1.0.25-rc.9" << 1;
    QTest::newRow("numeric before alpha") << "1.0.25-1" << "1.0.25-alpha" << -1;
    QTest::newRow("longer pre-release") << "1.0.25-alpha.1" << "1.0.25-alpha" << 1;
    QTest::newRow("older") << "1.0.23" << "1.0.24" << -1;
  }
  void versions() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    auto va = parse_version(a.toStdString()), vb = parse_version(b.toStdString());
    QVERIFY(va && vb);
    QCOMPARE(compare_versions(*va, *vb), order);
    // Swapping the arguments must turn the sign round, so each row also tests the opposite order.
    QCOMPARE(compare_versions(*vb, *va), -order);
  }

  void not_versions() {
    // Among these are too few or too many parts, empty parts, leading zeros, an empty pre-release
    // or build, and a text shaped like a path.
    for (const char* t : {"", "1", "1.0", "1.0.x", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0.0", "1..0", "1.0.0+", "../1.0.0"}) {
      QVERIFY2(!parse_version(t), t);
    }
    // A text that does not parse is not newer than anything, so a broken version cannot pass as an
    // update.
    QVERIFY(!is_newer_version("garbage", "1.0.24"));
    QVERIFY(!is_newer_version("1.0.24", "1.0.24"));
    QVERIFY(is_newer_version("1.0.25", "1.0.24"));
  }

  void feed() {
    auto o = parse_update_feed(R"({"version":"1.0.25","notes":"  修复若干问题 \n","url":"pkg/q.tar.gz","signature":"s"})",
                               "https://dl.example.com/quillon/latest.json");
    QVERIFY(o.ok());
    // The relative url is resolved against the folder of the feed's address: latest.json is
    // replaced by pkg/q.tar.gz.
    QCOMPARE(o->url, std::string("https://dl.example.com/quillon/pkg/q.tar.gz"));
    QCOMPARE(QString::fromStdString(o->notes), QString("修复若干问题"));
    // Refused are a feed that is not an object, an empty one, one whose version does not parse,
    // and ones without a url or a signature.
    for (const char* bad : {"[]", "{}", R"({"version":"next","url":"a","signature":"s"})",
                            R"({"version":"1.0.25","signature":"s"})", R"({"version":"1.0.25","url":"a"})"}) {
      QVERIFY2(!parse_update_feed(bad, "https://x/").ok(), bad);
    }
  }
};

// No application object is made; these tests wait for no events.
QTEST_APPLESS_MAIN(MinisignTest)
#include "minisign_test.moc"
