// The signed manifest: its parser, the tree check and the CMS signatures, with
// keys made by examples/signing/make-keys.
#include "patchsig/patchsig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "core/proc.h"
#include "core/raii.h"
#include "patchsig/pack.h"

using kest::test::MakeKeys;
using kest::test::ReadFile;
using kest::test::TempDirTest;
using kest::test::WriteFile;

namespace {

// 64 hexadecimal digits, the text form of a 32-byte SHA-256 whose bytes are all 0xaa.
const std::string kHash(64, 'a');

// Puts the four heading lines, in the one order the parser takes, before the given file lines. A
// file line is "file", size, hash and path, separated by single blanks.
std::string Manifest(const std::string& files) {
  return "kest-manifest 1\nversion 6.3\nbuild 7500\nmodel kest_ks220\n" + files;
}

// A file below depth folders.
std::string Deep(int depth) {
  std::string path;
  for (int i = 0; i < depth; ++i) path += "d/";
  return path + "f";
}

TEST(ManifestParse, TakesTheFormatAndGivesItBackUnchanged) {
  // The paths are in byte order, where capitals precede small letters: VERSION, packages, zImage.
  // The path runs to the end of the line, so it may contain a blank. Size 0 is valid, though a
  // leading zero is not.
  const std::string text = Manifest("file 0 " + kHash + " VERSION\nfile 12345 " + kHash + " packages/a b.spk\nfile 7 " +
                                    kHash + " zImage\n");
  KEST_MANIFEST m;
  kest::Error err;
  ASSERT_TRUE(KESTManifestParse(text, &m, &err)) << err.message;
  EXPECT_EQ(m.version, "6.3");
  EXPECT_EQ(m.build, "7500");
  EXPECT_EQ(m.model, "kest_ks220");
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[1].path, "packages/a b.spk");
  EXPECT_EQ(m.files[1].size, 12345);
  EXPECT_EQ(m.files[1].sha256[0], 0xaa);
  // Formatting must give the same bytes back, since the signature is made over this text.
  EXPECT_EQ(KESTManifestFormat(m), text);
  ASSERT_NE(KESTManifestFind(m, "zImage"), nullptr);
  // Paths are matched with regard to case.
  EXPECT_EQ(KESTManifestFind(m, "zimage"), nullptr);
}

// A delta release names the build it applies to, right after the model.
TEST(ManifestParse, TakesTheBuildADeltaAppliesTo) {
  const std::string text = Manifest("from 7400\nfile 1 " + kHash + " VERSION\n");
  KEST_MANIFEST m;
  kest::Error err;
  ASSERT_TRUE(KESTManifestParse(text, &m, &err)) << err.message;
  EXPECT_EQ(m.from, "7400");
  EXPECT_EQ(m.files.size(), 1u);
  EXPECT_EQ(KESTManifestFormat(m), text);
  ASSERT_TRUE(KESTManifestParse(Manifest(""), &m, &err)) << err.message;
  EXPECT_EQ(m.from, "");
}

TEST(ManifestParse, TakesAPathAsDeepAsTheLimit) {
  KEST_MANIFEST m;
  kest::Error err;
  EXPECT_TRUE(KESTManifestParse(Manifest("file 1 " + kHash + " " + Deep(UPDT_PATCH_MAX_DEPTH) + "\n"), &m, &err))
      << err.message;
}

TEST(ManifestParse, RefusesAnythingElse) {
  const std::string ok = " " + kHash + " ";
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another format", "kest-manifest 2\nversion 6.3\nbuild 7500\nmodel m\n"},
      {"no model", "kest-manifest 1\nversion 6.3\nbuild 7500\n"},
      {"empty field", "kest-manifest 1\nversion \nbuild 7500\nmodel m\n"},
      {"fields in another order", "kest-manifest 1\nbuild 7500\nversion 6.3\nmodel m\n"},
      {"no final new line", Manifest("file 1" + ok + "a")},
      {"CR line end", Manifest("file 1" + ok + "a\r\n")},
      {"leading zero", Manifest("file 01" + ok + "a\n")},
      {"negative size", Manifest("file -1" + ok + "a\n")},
      {"size past 18 digits", Manifest("file 1234567890123456789" + ok + "a\n")},
      {"upper-case hash", Manifest("file 1 " + std::string(64, 'A') + " a\n")},
      {"short hash", Manifest("file 1 " + std::string(63, 'a') + " a\n")},
      {"no path", Manifest("file 1 " + kHash + "\n")},
      {"path up", Manifest("file 1" + ok + "../etc/passwd\n")},
      {"path inside up", Manifest("file 1" + ok + "packages/../../x\n")},
      {"absolute path", Manifest("file 1" + ok + "/etc/passwd\n")},
      {"empty part", Manifest("file 1" + ok + "a//b\n")},
      {"tab in path", Manifest("file 1" + ok + "a\tb\n")},
      // Deeper than any walk of a patch goes.
      {"too deep", Manifest("file 1" + ok + Deep(UPDT_PATCH_MAX_DEPTH + 1) + "\n")},
      // A second line for a file would let it be read two ways.
      {"duplicate", Manifest("file 1" + ok + "a\nfile 1" + ok + "a\n")},
      {"unsorted", Manifest("file 1" + ok + "b\nfile 1" + ok + "a\n")},
      {"unknown line", Manifest("link 1" + ok + "a\n")},
      {"from before the model", "kest-manifest 1\nversion 6.3\nbuild 7500\nfrom 7400\nmodel m\n"},
      {"from after a file", Manifest("file 1" + ok + "a\nfrom 7400\n")},
      {"from twice", Manifest("from 7400\nfrom 7300\n")},
      {"empty from", Manifest("from \n")},
  };
  for (const auto& c : cases) {
    KEST_MANIFEST m;
    kest::Error err;
    EXPECT_FALSE(KESTManifestParse(c.text, &m, &err)) << c.why;
    EXPECT_TRUE(m.files.empty()) << c.why;
  }
}

// Builds a small patch tree and scans it into m_ before each test. The tests then change the tree
// or a copy of it and compare with that first scan.
class ManifestTree : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A folder of its own below the temporary directory, so copies made next to it do not become
    // part of the scanned tree.
    patch_ = P("patch");
    WriteFile(T("VERSION"), "buildnumber=\"7500\"\n");
    WriteFile(T("zImage"), std::string(100000, 'z'));
    WriteFile(T("packages/a.spk"), "a");
    kest::Error err;
    ASSERT_TRUE(KESTManifestScan(patch_.c_str(), &m_, &err)) << err.message;
  }
  std::string T(const std::string& name) const { return patch_ + "/" + name; }
  KEST_MANIFEST m_;
  std::string patch_;
};

TEST_F(ManifestTree, ListsEveryFileBelowButItsOwnAndMatchesOnlyTheSameTree) {
  // The scan lists in the same byte order that the parser demands, so its result can be formatted
  // and parsed again.
  ASSERT_EQ(m_.files.size(), 3u);
  EXPECT_EQ(m_.files[0].path, "VERSION");
  EXPECT_EQ(m_.files[1].path, "packages/a.spk");
  EXPECT_EQ(m_.files[2].size, 100000);
  kest::Error err;
  // The manifest and its signature in the directory are not files of the patch.
  WriteFile(T(UPDT_PATCH_MANIFEST), "x");
  WriteFile(T(UPDT_PATCH_SIGNATURE), "x");
  EXPECT_TRUE(KESTManifestTreeMatches(m_, patch_.c_str(), "", &err)) << err.message;
  // With a prefix, a folder is compared with just the entries below that prefix: a.spk here stands
  // for packages/a.spk, and VERSION and zImage are not missed.
  EXPECT_TRUE(KESTManifestTreeMatches(m_, T("packages").c_str(), "packages", &err)) << err.message;
  EXPECT_TRUE(KESTManifestFileMatches(m_, "zImage", T("zImage").c_str(), &err)) << err.message;
  // The file is sound but is held against the entry of another name. In the next line the name has
  // no entry at all, which also fails.
  EXPECT_FALSE(KESTManifestFileMatches(m_, "VERSION", T("zImage").c_str(), &err));
  EXPECT_FALSE(KESTManifestFileMatches(m_, "nothing", T("zImage").c_str(), &err));
}

TEST_F(ManifestTree, FailsForAnyChange) {
  const struct {
    const char* why;
    // Receives the path of a fresh copy and makes one change in it.
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"a byte changed, same size",
       [](const std::string& d) { WriteFile(d + "/zImage", std::string(99999, 'z') + "Z"); }},
      {"a file added", [](const std::string& d) { WriteFile(d + "/updater_manutil", "#!/bin/sh\n"); }},
      {"a file added in a folder", [](const std::string& d) { WriteFile(d + "/packages/b.spk", "b"); }},
      {"a file removed", [](const std::string& d) { unlink((d + "/packages/a.spk").c_str()); }},
      {"a file made a link",
       [](const std::string& d) {
         // The name stays and leads to a regular file, but a link in place of a file counts as a
         // change.
         unlink((d + "/VERSION").c_str());
         ASSERT_EQ(symlink("zImage", (d + "/VERSION").c_str()), 0);
       }},
      {"a FIFO added", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/packages/f").c_str(), 0644), 0); }},
  };
  // In the first case the size remains 100000 and one letter differs, so the hash alone can reveal
  // it. The FIFO has no writer: a check that opened it for reading in the usual way would wait
  // forever.
  for (const auto& c : cases) {
    // The distance from the start of the array is the case number, which gives each copy its own
    // directory.
    std::string copy = P(std::string("copy-") + std::to_string(&c - cases));
    std::filesystem::copy(patch_, copy, std::filesystem::copy_options::recursive);
    c.change(copy);
    kest::Error err;
    EXPECT_FALSE(KESTManifestTreeMatches(m_, copy.c_str(), "", &err)) << c.why;
    // A refusal must also say why, as the caller has nothing else to report.
    EXPECT_FALSE(err.message.empty()) << c.why;
  }
}

// Two authorities, a signing key under the first; made once for all tests.
class Signature : public TempDirTest {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kest-keys.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    keys_ = tmpl;
    ASSERT_TRUE(MakeKeys(keys_ + "/ours", "Test update CA"));
    ASSERT_TRUE(MakeKeys(keys_ + "/other", "Other CA"));
  }
  static void TearDownTestSuite() {
    // With the error code a failed removal is ignored instead of throwing after the tests have
    // run.
    std::error_code ec;
    std::filesystem::remove_all(keys_, ec);
  }
  static std::string K(const std::string& name) { return keys_ + "/ours/" + name; }
  // Signs with the signing key of the first authority, not with the authority's own key, so
  // verification has to build the chain from one to the other.
  bool Sign(const std::string& data, std::string* der, kest::Error* err) {
    std::string pass = ReadFile(K("signing.pass"));
    // Cuts the passphrase at the end of its first line. The file must contain a new line: without
    // one, find gives npos and resize throws.
    pass.resize(pass.find('\n'));
    return KESTSignatureMake(data, K("signing.pem").c_str(), K("signing.key").c_str(), nullptr, pass.c_str(), der, err);
  }
  static std::string keys_;
};
std::string Signature::keys_;

TEST_F(Signature, VerifiesOnlyTheSameDataAgainstItsOwnAuthority) {
  std::string der;
  kest::Error err;
  ASSERT_TRUE(Sign("the manifest\n", &der, &err)) << err.message;
  KEST_SIGNER signer;
  ASSERT_TRUE(KESTSignatureVerify("the manifest\n", der, K("keyring.pem").c_str(), &signer, &err)) << err.message;
  EXPECT_EQ(signer.subject, "CN=Example release team,O=KestOS example");
  EXPECT_EQ(signer.issuer, "CN=Test update CA,O=KestOS example");

  // A keyring may hold several authorities: the old one while a new one takes over.
  WriteFile(P("both.pem"), ReadFile(keys_ + "/other/ca.pem") + ReadFile(K("ca.pem")));
  EXPECT_TRUE(KESTSignatureVerify("the manifest\n", der, P("both.pem").c_str(), &signer, &err)) << err.message;

  // Same length, last byte different: the content is bound by the signature, not just its size.
  EXPECT_FALSE(KESTSignatureVerify("the manifest!", der, K("keyring.pem").c_str(), &signer, &err));
  EXPECT_FALSE(KESTSignatureVerify("the manifest\n", der, (keys_ + "/other/keyring.pem").c_str(), &signer, &err));
  EXPECT_NE(err.message.find("unable to get local issuer certificate"), std::string::npos) << err.message;
  // A broken chain belongs to the crypto domain, while the missing keyring further down is
  // reported as an operating system error with its errno.
  EXPECT_EQ(err.domain, kest::Domain::kCrypto);
  std::string damaged = der;
  // Flips one bit in the middle of the DER bytes.
  damaged[damaged.size() / 2] ^= 1;
  EXPECT_FALSE(KESTSignatureVerify("the manifest\n", damaged, K("keyring.pem").c_str(), &signer, &err));
  EXPECT_FALSE(KESTSignatureVerify("the manifest\n", "", K("keyring.pem").c_str(), &signer, &err));
  // A keyring that is not one fails closed.
  WriteFile(P("empty.pem"), "");
  EXPECT_FALSE(KESTSignatureVerify("the manifest\n", der, P("empty.pem").c_str(), &signer, &err));
  EXPECT_FALSE(KESTSignatureVerify("the manifest\n", der, P("missing.pem").c_str(), &signer, &err));
  EXPECT_EQ(err.domain, kest::Domain::kOs);
  EXPECT_EQ(err.code, ENOENT);

  KEST_SIGNER named;
  // Reads the name from the signature with neither data nor keyring, so the answer tells who is
  // named, not that the signature holds.
  ASSERT_TRUE(KESTSignatureSigner(der, &named, &err)) << err.message;
  EXPECT_EQ(named.subject, signer.subject);
}

// A certificate under our authority with the given extended key usage (or none).
bool Issue(const std::string& dir, const std::string& ca, const std::string& usage) {
  const std::string key = dir + "/k.pem", csr = dir + "/c.csr", cert = dir + "/c.pem", ext = dir + "/ext";
  // Without a usage the file still needs a valid extension, and CA:FALSE says nothing about usage.
  // The usage is set when the authority signs, not in the request.
  WriteFile(ext, usage.empty() ? "basicConstraints=CA:FALSE\n" : "extendedKeyUsage=" + usage + "\n");
  // Creates the key and the request in one step. -noenc leaves the key without a passphrase, so
  // the tests can sign with it by passing null.
  const char* req[] = {"/usr/bin/openssl",
                       "req",
                       "-new",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:P-256",
                       "-noenc",
                       "-keyout",
                       key.c_str(),
                       "-out",
                       csr.c_str(),
                       "-subj",
                       "/CN=Issued",
                       nullptr};
  const std::string caCert = ca + "/ca.pem", caKey = ca + "/ca.key";
  const char* sign[] = {"/usr/bin/openssl", "x509",        "-req",        "-in",  csr.c_str(), "-CA", caCert.c_str(),
                        "-CAkey",           caKey.c_str(), "-set_serial", "7",    "-days",     "2",   "-extfile",
                        ext.c_str(),        "-out",        cert.c_str(),  nullptr};
  ProcOutput quiet;
  quiet.path = "/dev/null";
  // The order matters: the second command reads the request the first one wrote, and && skips it
  // if that failed.
  return VLIBCProcRun(req, 0, &quiet) == 0 && VLIBCProcRun(sign, 0, &quiet) == 0;
}

TEST_F(Signature, OnlyACertificateForCodeSigningOrForAnyUseMaySign) {
  const struct {
    const char* usage;
    bool verifies;
  } cases[] = {{"codeSigning", true}, {"", true}, {"emailProtection", false}, {"serverAuth,clientAuth", false}};
  for (const auto& c : cases) {
    // Each round overwrites c.pem and k.pem, so the signature below is made with the certificate
    // of this round.
    ASSERT_TRUE(Issue(dir_, keys_ + "/ours", c.usage)) << c.usage;
    std::string der;
    kest::Error err;
    // Making a signature succeeds whatever the usage is; the refusal has to come from
    // verification.
    ASSERT_TRUE(KESTSignatureMake("m", P("c.pem").c_str(), P("k.pem").c_str(), nullptr, nullptr, &der, &err))
        << err.message;
    KEST_SIGNER signer;
    EXPECT_EQ(KESTSignatureVerify("m", der, K("keyring.pem").c_str(), &signer, &err), c.verifies)
        << c.usage << err.message;
  }
}

// The format asks for SHA-256 or stronger: a signature made over another
// digest is refused however well it chains.
TEST_F(Signature, TakesOnlyADigestOfSha256OrStronger) {
  WriteFile(P("m"), "the manifest\n");
  // openssl takes the passphrase from the file itself through the "file:" form, so it does not
  // appear among the arguments.
  const std::string pass = "file:" + K("signing.pass"), in = P("m"), cert = K("signing.pem"), key = K("signing.key");
  ProcOutput quiet;
  quiet.path = "/dev/null";
  // sha224 marks the boundary: it is from the same family as sha256 but shorter, and is refused.
  for (const auto& [md, verifies] : {std::pair{"sha1", false}, {"sha224", false}, {"sha256", true}, {"sha512", true}}) {
    const std::string out = P(std::string("sig.") + md);
    // openssl is called directly because KESTSignatureMake has no parameter for the digest. Signer
    // and key are the good ones, so the digest is the one thing that differs between rounds.
    const char* argv[] = {
        "/usr/bin/openssl", "cms",     "-sign",      "-binary",   "-md",       md,        "-in",
        in.c_str(),         "-signer", cert.c_str(), "-inkey",    key.c_str(), "-passin", pass.c_str(),
        "-outform",         "DER",     "-out",       out.c_str(), nullptr};
    ASSERT_EQ(VLIBCProcRun(argv, 0, &quiet), 0) << md;
    kest::Error err;
    KEST_SIGNER signer;
    EXPECT_EQ(KESTSignatureVerify("the manifest\n", ReadFile(out), K("keyring.pem").c_str(), &signer, &err), verifies)
        << md << ": " << err.message;
    if (!verifies) {
      // Requires the reason as well, so that a signature refused for some other fault does not
      // pass as a refused digest.
      EXPECT_NE(err.message.find("only SHA-256 or stronger is taken"), std::string::npos) << err.message;
    }
  }
}

// A keyring path that holds no readable file refuses at once: a FIFO is never
// waited on, a folder or a device is no keyring.
TEST_F(Signature, AKeyringThatIsNoFileRefusesWithoutWaiting) {
  std::string der;
  kest::Error err;
  ASSERT_TRUE(Sign("the manifest\n", &der, &err)) << err.message;
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(P("fifo.pem").c_str(), 0644), 0);
  KEST_SIGNER signer;
  for (const std::string& keyring : {P("fifo.pem"), dir_, std::string("/dev/null")}) {
    EXPECT_FALSE(KESTSignatureVerify("the manifest\n", der, keyring.c_str(), &signer, &err)) << keyring;
    // The message has to name the path, which tells the user which keyring setting is at fault.
    EXPECT_NE(err.message.find("the keyring " + keyring), std::string::npos) << err.message;
  }
}

// A keyring's authorities in its order, each with its validity; a keyring
// that holds no certificate, or none that can be read, has none.
TEST_F(Signature, AKeyringsAuthoritiesAreReadInOrderWithTheirValidity) {
  WriteFile(P("two.pem"), ReadFile(K("keyring.pem")) + ReadFile(keys_ + "/other/keyring.pem"));
  std::vector<KEST_AUTHORITY> found;
  kest::Error err;
  ASSERT_TRUE(KESTKeyringAuthorities(P("two.pem").c_str(), &found, &err)) << err.message;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].subject, "CN=Test update CA,O=KestOS example");
  EXPECT_EQ(found[1].subject, "CN=Other CA,O=KestOS example");
  const int64_t now = time(nullptr);
  for (const KEST_AUTHORITY& a : found) {
    // make-keys made them when the suite began, for 3650 days.
    EXPECT_LE(a.notBefore, now);
    EXPECT_GT(a.notBefore, now - 3600);
    EXPECT_EQ(a.notAfter - a.notBefore, 3650 * 86400);
  }
  WriteFile(P("none.pem"), "no certificate here\n");
  for (const std::string& keyring : {P("none.pem"), P("missing.pem"), dir_}) {
    EXPECT_FALSE(KESTKeyringAuthorities(keyring.c_str(), &found, &err)) << keyring;
    EXPECT_NE(err.message.find("the keyring " + keyring), std::string::npos) << err.message;
  }
}

TEST_F(Signature, NeedsTheKeysPassphraseAndTheCertificatesKey) {
  std::string der;
  kest::Error err;
  // The signing key is encrypted: no passphrase and a wrong one both fail without asking for
  // input.
  EXPECT_FALSE(
      KESTSignatureMake("x", K("signing.pem").c_str(), K("signing.key").c_str(), nullptr, nullptr, &der, &err));
  EXPECT_FALSE(
      KESTSignatureMake("x", K("signing.pem").c_str(), K("signing.key").c_str(), nullptr, "wrong", &der, &err));
  // The authority's key is not the signing certificate's.
  EXPECT_FALSE(KESTSignatureMake("x", K("signing.pem").c_str(), K("ca.key").c_str(), nullptr, nullptr, &der, &err));
  EXPECT_NE(err.message.find("is not the key of the certificate"), std::string::npos) << err.message;
}

TEST_F(Signature, APatchIsAuthenticOnlyWhenSignatureFilesAndVersionAllAgree) {
  // These three values have to agree with the version, build and model of the manifest.
  WriteFile(P("VERSION"), "productversion=\"6.3\"\nbuildnumber=\"7500\"\nunique=\"kest_ks220\"\n");
  WriteFile(P("zImage"), "kernel");
  KEST_MANIFEST m;
  kest::Error err;
  m.version = "6.3";
  m.build = "7500";
  m.model = "kest_ks220";
  // Scanned before the manifest and signature are written. The scan fills in the files and leaves
  // the three fields set above, which the successful check below depends on.
  ASSERT_TRUE(KESTManifestScan(dir_.c_str(), &m, &err)) << err.message;
  // Writes the very text that was signed. Called again before each variant, it puts back a
  // matching pair, so that the following change is the only fault.
  auto signWith = [&](const KEST_MANIFEST& man) {
    std::string text = KESTManifestFormat(man), der;
    ASSERT_TRUE(Sign(text, &der, &err)) << err.message;
    WriteFile(P(UPDT_PATCH_MANIFEST), text);
    WriteFile(P(UPDT_PATCH_SIGNATURE), der);
  };
  signWith(m);
  KEST_MANIFEST checked;
  KEST_SIGNER signer;
  ASSERT_TRUE(KESTPatchVerify(dir_.c_str(), K("keyring.pem").c_str(), &checked, &signer, &err)) << err.message;
  // VERSION and zImage; the manifest and its signature lie in the same directory but are not
  // counted.
  EXPECT_EQ(checked.files.size(), 2u);

  // A manifest signed for another build, beside this build's files.
  KEST_MANIFEST other = m;
  // The signature is genuine and the file hashes match; the refusal comes from comparing 7400 with
  // the buildnumber 7500 in VERSION.
  other.build = "7400";
  signWith(other);
  EXPECT_FALSE(KESTPatchVerify(dir_.c_str(), K("keyring.pem").c_str(), &checked, &signer, &err));
  EXPECT_NE(err.message.find("buildnumber"), std::string::npos) << err.message;

  // The manifest changed after signing.
  signWith(m);
  // "zzz" sorts after "zImage" and the line is well formed, so the parser would take it. The
  // signature no longer covers the text.
  WriteFile(P(UPDT_PATCH_MANIFEST), ReadFile(P(UPDT_PATCH_MANIFEST)) + "file 1 " + kHash + " zzz\n");
  EXPECT_FALSE(KESTPatchVerify(dir_.c_str(), K("keyring.pem").c_str(), &checked, &signer, &err));

  // No signature at all.
  signWith(m);
  // A missing signature must refuse the patch, not be treated as a patch that needs none.
  unlink(P(UPDT_PATCH_SIGNATURE).c_str());
  EXPECT_FALSE(KESTPatchVerify(dir_.c_str(), K("keyring.pem").c_str(), &checked, &signer, &err));
}

// The head of a patch file, its manifest and signature, is read alone: for the
// index of releases, which lists a file without unpacking it.
TEST_F(Signature, APatchFilesHeadIsReadAndCheckedWithoutTheRest) {
  const std::string patch = P("patch"), file = P("patch.kest");
  WriteFile(patch + "/VERSION", "productversion=\"6.3\"\nbuildnumber=\"7500\"\nunique=\"kest_ks220\"\n");
  WriteFile(patch + "/zImage", std::string(4096, 'k'));
  KEST_MANIFEST m;
  kest::Error err;
  m.version = "6.3";
  m.build = "7500";
  m.model = "kest_ks220";
  ASSERT_TRUE(KESTManifestScan(patch.c_str(), &m, &err)) << err.message;
  std::string text = KESTManifestFormat(m), der;
  ASSERT_TRUE(Sign(text, &der, &err)) << err.message;
  WriteFile(patch + "/" UPDT_PATCH_MANIFEST, text);
  WriteFile(patch + "/" UPDT_PATCH_SIGNATURE, der);
  ASSERT_TRUE(KESTPackWrite(patch.c_str(), file.c_str(), &err)) << err.message;

  auto head = [&](const std::string& path, const char* keyring, KEST_MANIFEST* got, KEST_SIGNER* signer) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && KESTPackReadHead(fd.get(), keyring, got, signer, &err);
  };
  KEST_MANIFEST got;
  KEST_SIGNER signer;
  ASSERT_TRUE(head(file, K("keyring.pem").c_str(), &got, &signer)) << err.message;
  EXPECT_EQ(got.model, "kest_ks220");
  EXPECT_EQ(got.build, "7500");
  EXPECT_EQ(got.files.size(), 2u);
  EXPECT_EQ(signer.issuer, "CN=Test update CA,O=KestOS example");
  EXPECT_FALSE(head(file, (keys_ + "/other/keyring.pem").c_str(), &got, &signer));
  EXPECT_EQ(err.domain, kest::Domain::kCrypto);
  // Without a keyring only the signer is read.
  ASSERT_TRUE(head(file, nullptr, &got, &signer)) << err.message;
  EXPECT_EQ(signer.subject, "CN=Example release team,O=KestOS example");

  // A file whose head is not the manifest, then its signature, is refused.
  const std::string bytes = ReadFile(file);
  WriteFile(P("short.kest"), bytes.substr(0, 1024));
  EXPECT_FALSE(head(P("short.kest"), nullptr, &got, &signer));
  EXPECT_EQ(err.domain, kest::Domain::kFormat);
  WriteFile(P("text.kest"), text);
  EXPECT_FALSE(head(P("text.kest"), nullptr, &got, &signer));
  EXPECT_EQ(err.domain, kest::Domain::kFormat);
  WriteFile(P("unsigned/VERSION"), "x");
  const std::string unsignedDir = P("unsigned"), unsignedFile = P("unsigned.kest");
  const char* tar[] = {"/bin/tar", "-C", unsignedDir.c_str(), "-cf", unsignedFile.c_str(), "VERSION", nullptr};
  ProcOutput quiet;
  quiet.path = "/dev/null";
  ASSERT_EQ(VLIBCProcRun(tar, 0, &quiet), 0);
  EXPECT_FALSE(head(unsignedFile, nullptr, &got, &signer));
  EXPECT_EQ(err.message, "the entry VERSION stands where " UPDT_PATCH_MANIFEST " belongs");
}

// A delta release's file carries every file its manifest lists but the tar
// the unpacking rebuilds, whose room it counts all the same.
TEST_F(Signature, ADeltaReleaseFileCarriesAllButItsTar) {
  const std::string patch = P("delta"), file = P("delta.kest");
  WriteFile(patch + "/VERSION", "productversion=\"6.3\"\nbuildnumber=\"7500\"\nunique=\"kest_ks220\"\n");
  WriteFile(patch + "/" UPDT_PATCH_ARCHIVE_INDEX, "index");
  WriteFile(patch + "/" UPDT_PATCH_DELTA_PLAN, "plan");
  WriteFile(patch + "/" UPDT_PATCH_DELTA_DATA, "data");
  WriteFile(patch + "/packages/a.spk", "a");
  KEST_MANIFEST m;
  kest::Error err;
  m.version = "6.3";
  m.build = "7500";
  m.model = "kest_ks220";
  ASSERT_TRUE(KESTManifestScan(patch.c_str(), &m, &err)) << err.message;
  const int64_t tarSize = 64 << 20;  // more than the folder's file system is asked for otherwise
  m.files.push_back({UPDT_PATCH_ARCHIVE_TAR, tarSize, {}});
  std::sort(m.files.begin(), m.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  auto signWith = [&](const KEST_MANIFEST& man) {
    std::string text = KESTManifestFormat(man), der;
    ASSERT_TRUE(Sign(text, &der, &err)) << err.message;
    WriteFile(patch + "/" UPDT_PATCH_MANIFEST, text);
    WriteFile(patch + "/" UPDT_PATCH_SIGNATURE, der);
  };
  // A full release must carry every file it lists.
  signWith(m);
  EXPECT_FALSE(KESTPackWrite(patch.c_str(), file.c_str(), &err));
  m.from = "7400";
  signWith(m);
  ASSERT_TRUE(KESTPackWrite(patch.c_str(), file.c_str(), &err)) << err.message;

  auto unpack = [&](const std::string& from, const std::string& into, KEST_UNPACK* u) {
    UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(mkdir(into.c_str(), 0700), 0);
    UniqueFd dest(open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    u->keyringPath = nullptr;
    return in && dest && KESTPackUnpack(in.get(), dest.get(), u, &err);
  };
  KEST_UNPACK u;
  ASSERT_TRUE(unpack(file, P("out"), &u)) << err.message;
  EXPECT_EQ(u.manifest.from, "7400");
  EXPECT_GE(u.neededBytes, tarSize);
  std::vector<std::string> got;
  for (const auto& e : std::filesystem::recursive_directory_iterator(P("out")))
    if (e.is_regular_file()) got.push_back(e.path().string().substr(P("out/").size()));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"VERSION", UPDT_PATCH_DELTA_PLAN, UPDT_PATCH_DELTA_DATA, UPDT_PATCH_ARCHIVE_INDEX,
                                      UPDT_PATCH_MANIFEST, UPDT_PATCH_SIGNATURE, "packages/a.spk"}));
  EXPECT_EQ(ReadFile(P("out/" UPDT_PATCH_DELTA_DATA)), "data");
  // Authentic as unpacked, the tar still to be rebuilt; once there it must be the signed one.
  KEST_MANIFEST checked;
  KEST_SIGNER signer;
  EXPECT_TRUE(KESTPatchVerifyUnbuilt(P("out").c_str(), K("keyring.pem").c_str(), &checked, &signer, &err))
      << err.message;
  EXPECT_FALSE(KESTPatchVerify(P("out").c_str(), K("keyring.pem").c_str(), &checked, &signer, &err));
  WriteFile(P("out/" UPDT_PATCH_ARCHIVE_TAR), "not the tar");
  EXPECT_FALSE(KESTPatchVerifyUnbuilt(P("out").c_str(), K("keyring.pem").c_str(), &checked, &signer, &err));
  unlink(P("out/" UPDT_PATCH_ARCHIVE_TAR).c_str());

  // The tar is not carried: a file that holds it anyway is refused.
  WriteFile(P("tar/" UPDT_PATCH_ARCHIVE_TAR), "tar");
  const std::string withTar = P("with-tar.kest"), tarDir = P("tar");
  const char* tar[] = {"/bin/tar",
                       "-cf",
                       withTar.c_str(),
                       "-C",
                       patch.c_str(),
                       UPDT_PATCH_MANIFEST,
                       UPDT_PATCH_SIGNATURE,
                       "VERSION",
                       "-C",
                       tarDir.c_str(),
                       UPDT_PATCH_ARCHIVE_TAR,
                       nullptr};
  ProcOutput quiet;
  quiet.path = "/dev/null";
  ASSERT_EQ(VLIBCProcRun(tar, 0, &quiet), 0);
  KEST_UNPACK refused;
  EXPECT_FALSE(unpack(withTar, P("out2"), &refused));
  EXPECT_EQ(err.message, "the entry " UPDT_PATCH_ARCHIVE_TAR " stands where " UPDT_PATCH_DELTA_PLAN " belongs");
}

}  // namespace

// The removal of an unpacked patch holds a few descriptors whatever the
// depth, and never leaves its tree through a link.
class TreeRemove : public TempDirTest {};

TEST_F(TreeRemove, RemovesATreeDeeperThanTheDescriptorsAndFollowsNoLink) {
  ASSERT_EQ(mkdir(P("outside").c_str(), 0755), 0);
  WriteFile(P("outside/keep"), "mine");
  ASSERT_EQ(mkdir(P("tree").c_str(), 0700), 0);
  {
    UniqueFd dir(open(P("tree").c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < 600; ++i) {
      ASSERT_EQ(mkdirat(dir.get(), "d", 0700), 0);
      if (i == 300) {
        ASSERT_EQ(symlinkat(P("outside").c_str(), dir.get(), "to-outside"), 0);
        ASSERT_EQ(symlinkat(P("outside/keep").c_str(), dir.get(), "to-keep"), 0);
      }
      UniqueFd f(openat(dir.get(), "file", O_WRONLY | O_CREAT | O_EXCL, 0600));
      ASSERT_TRUE(f);
      dir = UniqueFd(openat(dir.get(), "d", O_RDONLY | O_DIRECTORY));
      ASSERT_TRUE(dir);
    }
  }
  UniqueFd parent(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd tree(open(P("tree").c_str(), O_RDONLY | O_DIRECTORY));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  kest::Error err;
  const bool removed = KESTTreeRemoveAt(parent.get(), tree.get(), "tree", &err);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(removed) << err.message;
  EXPECT_FALSE(std::filesystem::exists(P("tree")));
  EXPECT_EQ(ReadFile(P("outside/keep")), "mine");
}
