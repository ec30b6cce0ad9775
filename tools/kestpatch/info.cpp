// kestpatch info: what a built patch holds, for people and (--json) for scripts.
#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <json-c/json.h>
#include <memory>
#include <string>
#include <vector>

#include "boot/kestcksum.h"
#include "cli.h"
#include "contract/patch_layout.h"
#include "contract/version.h"
#include "core/proc.h"
#include "kestpatch.h"
#include "list_write.h"
#include "patchsig/delta.h"
#include "patchsig/pack.h"
#include "patchsig/patchsig.h"

namespace kestpatch {

namespace {

// Collects findings about one patch directory first and prints them last, so the JSON and the text
// output come from the same values. Info reads the version record, has Walk list the tree, has
// ArchiveBlocks question xz, verifies the checksum list, and lets Signature fill both a JSON
// object and a text line. A finding that turns out badly becomes part of the output and leaves the
// return value at 0. Only a path that is not a directory ends with 1.
struct Entry {
  std::string path;  // relative to the patch
  int64_t size;
  bool dir;
};

// Lists depth first, each directory ahead of its contents: from root "p", entry "a" is recorded as
// "a", then "p/a" is opened and gives "a/b". A directory that cannot be opened adds nothing below
// its own entry.
void Walk(const std::string& root, const std::string& rel, std::vector<Entry>* out) {
  DIR* d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  // Closed before the recursion, so a deep tree never holds more than one directory stream open.
  closedir(d);
  // readdir gives no fixed order; sorting makes the output the same from run to run.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat does not follow links, so a link to a directory is listed as a file and never entered,
    // which keeps the walk free of loops. An entry that can no longer be examined is left out.
    if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
    out->push_back({r, static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode)});
    if (S_ISDIR(st.st_mode)) Walk(root, r, out);
  }
}

// The xz blocks of the archive, from "xz --robot -l": -1 when it is not an xz file.
long ArchiveBlocks(const std::string& archive) {
  // The "--" ends xz's options, so a path starting with a dash is still taken as a file name.
  FILE* in = VLIBCProcPopen("/usr/bin/xz", "r", "--robot", "-l", "--", archive.c_str(), nullptr);
  if (!in) return -1;
  long blocks = -1;
  char line[512];
  // For a line "totals", 1, 7, ... separated by tabs, the format skips the 1 (streams) and stores
  // the 7 (blocks). Without such a line blocks stays -1.
  while (fgets(line, sizeof line, in)) {
    // totals  streams  blocks  compressed  uncompressed ...
    if (strncmp(line, "totals\t", 7) == 0) sscanf(line + 7, "%*d\t%ld", &blocks);
  }
  // A failing xz discards the count even when a totals line was read.
  if (VLIBCProcPclose(in) != 0) return -1;
  return blocks;
}

// The archive's index as the patch holds it (lint checks it against the
// archive): nullptr without one, with *line saying so.
json_object* ArchiveIndex(const std::string& patch, std::string* line) {
  const std::string path = patch + "/" UPDT_PATCH_ARCHIVE_INDEX;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *line = "none";
    return nullptr;
  }
  json_object* o = json_object_new_object();
  std::string text;
  KEST_ARCHIVE_INDEX index;
  kest::Error err;
  if (!KESTReadSmallFile(path.c_str(), KEST_ARCHIVE_INDEX_LIMIT, &text, &err) ||
      !KESTArchiveIndexParse(text, &index, &err)) {
    json_object_object_add(o, "error", json_object_new_string(err.message.c_str()));
    *line = UPDT_PATCH_ARCHIVE_INDEX " unreadable: " + err.message;
    return o;
  }
  int64_t files = 0;
  for (const auto& s : index.segments) files += s.kind == KEST_SEGMENT_KIND::FILE;
  json_object_object_add(o, "tar_size", json_object_new_int64(index.tarSize));
  json_object_object_add(o, "tar_sha256", json_object_new_string(KESTSha256Hex(index.tarSha256).c_str()));
  json_object_object_add(o, "blocks", json_object_new_int64(static_cast<int64_t>(index.blocks.size())));
  json_object_object_add(o, "files", json_object_new_int64(files));
  *line = UPDT_PATCH_ARCHIVE_INDEX ", a tar of " + std::to_string(index.tarSize) + " bytes, " + std::to_string(files) +
          " file" + (files == 1 ? "" : "s");
  return o;
}

using Json = std::unique_ptr<json_object, decltype(&json_object_put)>;

// The signature's state: signed or not, by whom, and with a keyring whether it
// chains to it and whether the whole patch passes the appliance's check. One
// line of text too.
json_object* Signature(const std::string& patch, const std::string& keyring, std::string* line) {
  json_object* o = json_object_new_object();
  std::string der, manifest;
  kest::Error err;
  KEST_SIGNER signer;
  const std::string sig = patch + "/" UPDT_PATCH_SIGNATURE;
  struct stat st;
  const bool present = lstat(sig.c_str(), &st) == 0;
  json_object_object_add(o, "signed", json_object_new_boolean(present));
  if (!present) {
    *line = "unsigned";
    return o;
  }
  if (!KESTReadSmallFile(sig.c_str(), 1 << 20, &der, &err) || !KESTSignatureSigner(der, &signer, &err)) {
    json_object_object_add(o, "error", json_object_new_string(err.message.c_str()));
    *line = UPDT_PATCH_SIGNATURE " unreadable: " + err.message;
    return o;
  }
  json_object_object_add(o, "signer", json_object_new_string(signer.subject.c_str()));
  json_object_object_add(o, "issuer", json_object_new_string(signer.issuer.c_str()));
  *line = "signed by " + signer.subject + " (issued by " + signer.issuer + ")";
  if (keyring.empty()) return o;
  json_object_object_add(o, "keyring", json_object_new_string(keyring.c_str()));
  bool chains = KESTReadSmallFile((patch + "/" UPDT_PATCH_MANIFEST).c_str(), 16 << 20, &manifest, &err) &&
                KESTSignatureVerify(manifest, der, keyring.c_str(), &signer, &err);
  json_object_object_add(o, "chains", json_object_new_boolean(chains));
  KEST_MANIFEST m;
  bool authentic = chains && KESTPatchVerifyUnbuilt(patch.c_str(), keyring.c_str(), &m, &signer, &err);
  json_object_object_add(o, "authentic", json_object_new_boolean(authentic));
  if (!authentic) json_object_object_add(o, "error", json_object_new_string(err.message.c_str()));
  *line += authentic ? "; chains to " + keyring + ", every file intact"
           : chains  ? "; chains to " + keyring + ", but " + err.message
                     : "; does not chain to " + keyring + ": " + err.message;
  return o;
}

json_object* VersionJson(const PatchVersionRecord& rec) {
  json_object* v = json_object_new_object();
  json_object_object_add(v, UPDT_KEY_UNIQUE, json_object_new_string(rec.unique));
  json_object_object_add(v, UPDT_KEY_PRODUCT, json_object_new_string(rec.productVersion));
  json_object_object_add(v, UPDT_KEY_MAJOR, json_object_new_int(rec.major));
  json_object_object_add(v, UPDT_KEY_MINOR, json_object_new_int(rec.minor));
  json_object_object_add(v, UPDT_KEY_PHASE, json_object_new_int(rec.buildPhase));
  json_object_object_add(v, UPDT_KEY_BUILD, json_object_new_int(rec.buildNumber));
  for (const auto& k : g_updtExtractSizeKeys) json_object_object_add(v, k.key, json_object_new_int64(rec.*k.field));
  return v;
}

json_object* FilesJson(const std::vector<Entry>& files) {
  json_object* list = json_object_new_array();
  for (const Entry& e : files) {
    json_object* f = json_object_new_object();
    json_object_object_add(f, "path", json_object_new_string(e.path.c_str()));
    json_object_object_add(f, "type", json_object_new_string(e.dir ? "directory" : "file"));
    if (!e.dir) json_object_object_add(f, "size", json_object_new_int64(e.size));
    json_object_array_add(list, f);
  }
  return list;
}

}  // namespace

int Info(const std::string& patch, bool json, const std::string& keyring) {
  struct stat st;
  if (stat(patch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return kest::cli::Exit("kestpatch", kest::FormatError(patch + ": no such patch directory"));
  setlogmask(LOG_MASK(LOG_EMERG));  // the readers' refusals are told here instead
  PatchVersionRecord rec = {};
  int32_t code = 0;
  const bool readable = UPDTGetPatchInfo(patch.c_str(), &rec, &code) == 0;
  std::vector<Entry> files;
  Walk(patch, "", &files);
  const std::string archive = patch + "/" UPDT_PATCH_ARCHIVE;
  const long blocks = stat(archive.c_str(), &st) == 0 ? ArchiveBlocks(archive) : -2;
  kest::Error listErr;
  KESTCKSUM_PLACE at = {};
  const int listRc = KestcksumVerifyWith(patch.c_str(), &listErr, &at, kestlist::InProcessSum);
  std::string listStatus = listRc == 0 ? "verifies" : "fails: " + listErr.message;
  if (listRc != 0 && at.line > 0) listStatus += " (line " + std::to_string(at.line) + ")";

  Json root(json_object_new_object(), json_object_put);
  json_object* o = root.get();
  json_object_object_add(o, "patch", json_object_new_string(ShownName(patch).c_str()));
  if (readable) {
    json_object_object_add(o, "version", VersionJson(rec));
  } else {
    json_object_object_add(o, "version", nullptr);
    json_object_object_add(o, "version_error", json_object_new_int(code));
  }
  json_object_object_add(o, "files", FilesJson(files));
  json_object_object_add(o, "archive_blocks", blocks >= 0 ? json_object_new_int64(blocks) : nullptr);
  std::string indexLine;
  json_object_object_add(o, "archive_index", ArchiveIndex(patch, &indexLine));
  json_object* cl = json_object_new_object();
  json_object_object_add(cl, "verifies", json_object_new_boolean(listRc == 0));
  if (listRc != 0) {
    json_object_object_add(cl, "line", json_object_new_int(at.line));
    json_object_object_add(cl, "name", json_object_new_string(at.name));
    json_object_object_add(cl, "reason", json_object_new_string(listErr.message.c_str()));
  }
  json_object_object_add(o, "checksum_list", cl);
  std::string signature;
  json_object_object_add(o, "signature", Signature(patch, keyring, &signature));

  if (json) {
    puts(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
    return kest::cli::kExitOk;
  }
  printf("patch:          %s\n", ShownName(patch).c_str());
  if (readable)
    printf("version:        KestOS %s (%d.%d), build %d, phase %d, for model %s\n", rec.productVersion, rec.major,
           rec.minor, rec.buildNumber, rec.buildPhase, rec.unique);
  else
    printf("version:        unreadable (the updater refuses it with result %d)\n", code);
  if (blocks >= 0)
    printf("archive:        %s, %ld xz block%s\n", UPDT_PATCH_ARCHIVE, blocks, blocks == 1 ? "" : "s");
  else
    printf("archive:        %s\n", blocks == -2 ? "none" : UPDT_PATCH_ARCHIVE " is not an xz file");
  printf("archive index:  %s\n", indexLine.c_str());
  printf("checksum list:  %s %s\n", UPDT_PATCH_LIST, listStatus.c_str());
  printf("signature:      %s\n", signature.c_str());
  printf("files:\n");
  for (const Entry& e : files)
    if (e.dir)
      printf("  %12s  %s/\n", "", e.path.c_str());
    else
      printf("  %12lld  %s\n", static_cast<long long>(e.size), e.path.c_str());
  return kest::cli::kExitOk;
}

}  // namespace kestpatch
