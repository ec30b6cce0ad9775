// The variations of a matrix line, applied to the appliance and the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "contract/boot_files.h"
#include "contract/patch_layout.h"
#include "contract/result.h"
#include "contract/version.h"
#include "core/error.h"
#include "core/proc.h"
#include "matrix.h"
#include "session.h"

namespace kest::rehearsal {

using sandbox::Plan;

namespace {

// "key=value" of a VERSION-style file replaced, or added.
std::string SetKey(const std::string& text, const std::string& key, const std::string& value) {
  std::stringstream in(text);
  std::string out, line;
  bool done = false;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) {
      line = key + "=\"" + value + "\"";
      done = true;
    }
    out += line + "\n";
  }
  if (!done) out += key + "=\"" + value + "\"\n";
  return out;
}

// The room the hand-over needs on the volume to decompress the patch, KiB, by
// the updater's own reader; a VERSION it refuses ends the run before that.
long DecompressNeedKiB(const std::string& patch) {
  PatchVersionRecord rec = {};
  int32_t code = 0;
  const int mask = setlogmask(LOG_MASK(LOG_EMERG));  // a refusal is the rehearsal's to show
  const bool readable = UPDTGetPatchInfo(patch.c_str(), &rec, &code) == 0;
  setlogmask(mask);
  return (readable ? UPDTExtractSizesKiB(&rec) : 0) + UPDT_DECOMPRESS_MARGIN_KIB;
}

// A certificate authority nobody trusts: a fresh self-signed certificate made
// with openssl (its key is thrown away with the folder).
bool ForeignAuthority(std::string* pem, kest::Error* err) {
  char dir[] = "/tmp/kest-foreign-ca.XXXXXX";
  if (!mkdtemp(dir)) {
    *err = kest::OsText(errno, "keyring=foreign: no scratch folder");
    return false;
  }
  const std::string d = dir;
  const std::string key = d + "/ca.key", cert = d + "/ca.pem";
  const char* argv[] = {"/usr/bin/openssl",
                        "req",
                        "-x509",
                        "-newkey",
                        "ec",
                        "-pkeyopt",
                        "ec_paramgen_curve:P-256",
                        "-noenc",
                        "-days",
                        "30",
                        "-subj",
                        "/CN=Foreign update CA",
                        "-keyout",
                        key.c_str(),
                        "-out",
                        cert.c_str(),
                        nullptr};
  bool ok = VLIBCProcRun(argv, PROC_FORK_NULL_STDIO, nullptr) == 0;
  if (ok) *pem = kest::sandbox::ReadHostFile(cert);
  unlink(key.c_str());
  unlink(cert.c_str());
  rmdir(dir);
  if (!ok || pem->empty())
    *err = kest::RecordError(VERR_CHILD, "keyring=foreign: /usr/bin/openssl could not make a certificate");
  return ok && !pem->empty();
}

// volume-free-kib: what decompressing on the volume asks for, plus what the
// boot-image backup takes on the volume before the hand-over looks (in tmpfs pages).
void VolumeFree(VariantRun* run, const std::string& patch, const std::string& value) {
  long need = DecompressNeedKiB(patch);
  for (auto& im : run->plan.images) {
    if (im.name != "kestboot2" || im.from_dir.empty()) continue;
    // The images the backup copies off the partition: those the install replaces.
    for (const PATCH_FILE_INFO& row : g_updtBootFiles) {
      if (!UPDTBootFileIsCopied(row, false)) continue;
      struct stat st;
      if (stat((im.from_dir + "/" + row.fileName).c_str(), &st) == 0) need += (st.st_size + 4095) / 4096 * 4;
    }
  }
  if (value == "boundary")
    run->show.free_kib = need;
  else if (value == "boundary-1")
    run->show.free_kib = need - 1, run->show.free_below = true;
  else
    run->show.free_kib = atol(value.c_str());
}

// The keyring of the appliance: the authority the patch was signed under
// (rehearse --keyring), or one that did not sign it.
bool Keyring(VariantRun* run, const std::string& value, kest::Error* err) {
  std::string pem;
  if (value == "yes") {
    if (run->show.keyring.empty()) {
      *err = kest::FormatError("keyring=yes: rehearse with --keyring FILE");
      return false;
    }
    pem = kest::sandbox::ReadHostFile(run->show.keyring);
    if (pem.empty()) {
      *err = kest::RecordError(VERR_READ, "keyring=yes: " + run->show.keyring + " cannot be read");
      return false;
    }
  } else if (value != "foreign" || !ForeignAuthority(&pem, err)) {
    if (value != "foreign") *err = kest::FormatError("keyring=yes|foreign");
    return false;
  }
  run->plan.files[UPDT_KEYRING_PATH] = pem;
  return true;
}

}  // namespace

bool Vary(VariantRun* run, const std::string& patch, const std::string& key, const std::string& value,
          kest::Error* err) {
  Plan* plan = &run->plan;
  auto file = [&](const char* path) {
    if (!plan->files.count(path)) plan->files[path] = kest::sandbox::ReadHostFile(plan->root_dir + path);
    return &plan->files[path];
  };
  if (key == "build") {
    auto* v = file(UPDT_SYS_VERSION_PATH);
    *v = SetKey(*v, UPDT_KEY_BUILD, value);
  } else if (key == "version") {
    auto dot = value.find('.');
    if (dot == std::string::npos) {
      *err = kest::FormatError("version=MAJOR.MINOR");
      return false;
    }
    auto* v = file(UPDT_SYS_VERSION_PATH);
    *v = SetKey(*v, UPDT_KEY_MAJOR, value.substr(0, dot));
    *v = SetKey(*v, UPDT_KEY_MINOR, value.substr(dot + 1));
    *v = SetKey(*v, UPDT_KEY_PRODUCT, value);
  } else if (key == "model") {
    auto* v = file(UPDT_SYS_INFO_PATH);
    *v = SetKey(*v, UPDT_KEY_UNIQUE, value);
  } else if (key.rfind("info:", 0) == 0 && key.size() > 5) {
    auto* v = file(UPDT_SYS_INFO_PATH);
    *v = SetKey(*v, key.substr(5), value);
  } else if (key == "volume-kib" && !plan->volumes.empty()) {
    plan->volumes[0].size_kib = strtoull(value.c_str(), nullptr, 10);
  } else if (key == "volume-free-kib") {
    VolumeFree(run, patch, value);
  } else if (key == "network-install") {
    plan->installed = value != "yes";
  } else if (key == "args") {
    run->cmd = {"./" UPDT_PATCH_UPDATER};
    std::stringstream ss(value);
    for (std::string a; std::getline(ss, a, ',');) run->cmd.push_back(a);
  } else if (key == "keyring") {
    if (!Keyring(run, value, err)) return false;
  } else if (key == "patch") {
    // patch=unsigned, patch=change:FILE, patch=add:NAME
    auto colon = value.find(':');
    std::string what = value.substr(0, colon), name = colon == std::string::npos ? "" : value.substr(colon + 1);
    if (!(what == "unsigned" && name.empty()) && !((what == "change" || what == "add") && !name.empty() &&
                                                   name.find("..") == std::string::npos && name[0] != '/')) {
      *err = kest::FormatError("patch=unsigned|change:FILE|add:NAME");
      return false;
    }
    run->show.patch_changes.emplace_back(what, name);
  } else if (key == "mirror") {
    run->show.mirror = value;
  } else if (key == "expect") {
    run->expected = atoi(value.c_str());
  } else {
    *err = kest::FormatError("unknown variation " + key);
    return false;
  }
  return true;
}

void ForPatchFile(VariantRun* run, const std::string& keyringPem) {
  if (!keyringPem.empty() && !run->plan.files.count(UPDT_KEYRING_PATH)) run->plan.files[UPDT_KEYRING_PATH] = keyringPem;
  // Without one an appliance takes a patch directory unchecked, but refuses
  // a patch file: nothing can vouch for what it would unpack.
  if (!run->plan.files.count(UPDT_KEYRING_PATH)) run->expected = UPDT_ERR_NOT_AUTHENTIC;
}

bool MakeRun(const Variant& v, const std::string& patch, const std::vector<std::string>& cmd, const Show& show,
             VariantRun* run, kest::Error* err) {
  kest::Error why;
  if (!sandbox::LoadPlan(v.dir, &run->plan, &why)) {
    // One appliance is named by its folder, already in why.
    if (v.name != v.dir) why.message = v.name + ": " + why.message;
    *err = std::move(why);
    return false;
  }
  run->cmd = cmd;
  run->show = show;
  for (auto& [k, val] : v.vary) {
    if (!Vary(run, patch, k, val, &why)) {
      why.message = v.name + ": " + why.message;
      *err = std::move(why);
      return false;
    }
  }
  if (!patch.empty()) run->plan.visible.push_back(patch);
  return true;
}

}  // namespace kest::rehearsal
