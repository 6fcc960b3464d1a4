/*
 * Turns a configuration tree into block accesses for one data set: a node's type text picks a
 * branch, and the multiplex and filter branches call createAccess again on their child nodes. The
 * URL in effect travels down this recursion, while chmod is read afresh at each node. A node that
 * cannot be built gives an empty pointer, which multiplex skips and filter passes up. The disk
 * branch first writes an empty data set, laid out from the volume's header and describeFields,
 * when the path is vacant, then opens it through the shared disk record.
 */
#include "db/access/kolva_access_config.h"

#include <mutex>
#include <vector>

#include "db/access/kolva_access_disk.h"
#include "db/access/kolva_access_filter.h"
#include "db/access/kolva_access_lruram.h"
#include "db/access/kolva_access_multiplex.h"
#include "db/access/kolva_access_network.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

std::string describeFields(const KolvaFile* file) {
  std::string out;
  // A null file fails the loop test at once and gives an empty string. The separator goes before
  // each field but the first, so none trails.
  for (int i = 0; file && i < file->nfields; ++i) {
    const KolvaField& f = file->fields[i];
    out += Utils::format("%s%s %d*%s %s", i == 0 ? "" : "+ ", f.name, int(f.ndtype), f.dtype_name, f.options);
  }
  return out;
}

namespace {

// Creates an empty data set at path laid out like vf, unless a file is
// there already. A failure is logged by the library; the open that follows
// then fails on the missing file.
void createDiskCache(const std::string& path, const KolvaFile* vf) {
  static std::mutex creating;  // two configurations never create one file at once
  std::lock_guard<std::mutex> lock(creating);
  // Tested under the lock, so a second caller waiting on the same path sees the file the first one
  // made and leaves it as it is.
  if (Path(path).exists()) return;
  std::string fields = describeFields(vf);
  KolvaCreate(path.c_str(), vf->box, fields.c_str(), vf->bitmask_pattern, vf->bitsperblock, vf->blocksperfile,
              nullptr, vf->time_from, vf->time_to, vf->time_template[0] ? vf->time_template : nullptr);
}

}  // namespace

Access::Ptr createAccess(const StringTree::Ptr& node, const Volume::Ptr& volume, const Url& url,
                         const AccessContext& context) {
  if (!node || !volume || !volume->vf) return nullptr;
  KolvaFile* vf = volume->vf;

  Url u = url;
  std::string urlText = node->readString("url", "");
  if (!urlText.empty()) {
    Url own(urlText);
    // Text that does not parse to a valid URL is passed over silently, and the node keeps the
    // inherited one.
    if (own.isValid()) u = own;
  }
  std::string chmod = node->readString("chmod", "rw");
  std::string bits = Utils::toString(int(vf->bitsperblock));
  std::string type = node->readString("type", "");
  std::string name = node->readString("name", "");

  if (type == "multiplex") {
    std::vector<Access::Ptr> childs;
    for (const StringTree::Ptr& child : node->children) {
      Access::Ptr access = createAccess(child, volume, u, context);
      if (access) childs.push_back(access);
    }
    auto access = std::make_shared<MultiplexAccess>(childs, chmod);
    access->name = name;
    return access;
  }

  if (type == "lruam") {
    if (!context.ramCache) return nullptr;
    // A null ramCache means no slot was given, an empty pointer in the slot means no cache is
    // built yet. The node that fills the slot fixes size, chmod and name; later lruam nodes do not
    // change them.
    if (!*context.ramCache) {
      auto cache =
          std::make_shared<LRURamAccess>(volume, Utils::parseByteSize(node->readString("available", "128mb")),
                                         Utils::toInt(node->readString("bitsperblock", bits)), chmod);
      cache->name = name;
      *context.ramCache = cache;
    }
    // The shared cache keeps each data set's blocks apart; it learns of this
    // one before any query reads through it.
    if (auto cache = std::dynamic_pointer_cast<LRURamAccess>(*context.ramCache)) cache->addVolume(volume);
    return *context.ramCache;
  }

  if (type == "disk") {
    bool verbose = context.config && Utils::parseBool(context.config->readString("verbose-disk-access", "0"));
    if (u.protocol != "file") {
      KOLVA_LOG("QUERY", "ERROR", "disk access needs a file url, not \"%s\"", u.toString().c_str());
      return nullptr;
    }
    createDiskCache(u.path, vf);
    std::shared_ptr<DiskAccess> access = DiskAccess::openShared(u, chmod, verbose);
    if (access) access->name = name;
    return access;
  }

  if (type == "network") {
    auto access = std::make_shared<NetworkAccess>(u, node->readString("compression", "zip"),
                                                  Utils::toInt(node->readString("bitsperblock", bits)), chmod,
                                                  Utils::toInt(node->readString("maxConnectedSocket", "1")),
                                                  Utils::parseBool(node->readString("verbose", "1")),
                                                  context.inactivityTimeoutMs);
    access->name = name;
    return access;
  }

  if (type == "filter") {
    Access::Ptr inner = createAccess(node->findChild("access"), volume, u, context);
    if (!inner) return nullptr;
    std::vector<FilterAccess::Condition> conditions;
    for (const StringTree::Ptr& child : node->children) {
      if (child->getName() != "condition") continue;
      int64_t from = Utils::toInt64(child->readString("from", ""));
      int64_t to = Utils::toInt64(child->readString("to", ""));
      // The default is subtracted as unsigned because the signed difference of two distant
      // addresses could overflow.
      int64_t step =
          Utils::toInt64(child->readString("step", Utils::toString(int64_t(uint64_t(to) - uint64_t(from)))));
      // With from 0, to 4096 and neither step nor full given, both become 4096, which leaves one
      // window. With step 1024 alone, full is 1024 too and four windows lie back to back.
      int64_t full = Utils::toInt64(child->readString("full", Utils::toString(step)));
      conditions.emplace_back(uint64_t(from), uint64_t(to), uint64_t(full), uint64_t(step));
    }
    auto access = std::make_shared<FilterAccess>(inner, conditions, chmod);
    access->name = name;
    return access;
  }

  return nullptr;
}

}  // namespace KolvaCpp
