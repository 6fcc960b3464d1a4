// createAccess: builds a tree of Access objects from an "access"
// configuration node.
//
// The node names a type:
//   "multiplex"  every child node configured in turn, in order, becomes a
//                child of a MultiplexAccess (children that give no access
//                are left out);
//   "lruam"      the one RAM cache shared through the context's slot: made
//                (LRURamAccess with "available", default "128mb", and
//                "bitsperblock", default the data set's) when the slot is
//                empty, then returned with the volume registered in it (the
//                cache keeps every data set's blocks apart); without a
//                slot, no access;
//   "disk"       the local data set of the node's "file" URL, created with
//                the volume's layout when no file exists there yet, opened
//                as a shared DiskAccess (one disk record per file in the
//                process); any other URL gives an ERROR line and no access;
//   "network"    a NetworkAccess ("compression" "zip", "bitsperblock" the
//                data set's, "maxConnectedSocket" "1", "verbose" "1");
//   "filter"     a FilterAccess over the first child named "access", with
//                one condition per child "condition" ("from", "to", "step"
//                default to - from, "full" default step); without a usable
//                "access" child, no access.
// Keys of every type: "url" (a valid URL replaces the data set's URL for the
// node and every node below it), "chmod" (default "rw"), "type" (compared
// exactly) and "name" (Access::name of the access made).
//
// Threading: call it on one thread at a time per context (the viewer's
// message thread, the converter's main thread).
#ifndef KOLVA_DB_ACCESS_CONFIG_H
#define KOLVA_DB_ACCESS_CONFIG_H

#include "db/access/kolva_access.h"
#include "db/kolva_volume.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/net/kolva_socket.h"
#include "kernel/net/kolva_url.h"

namespace KolvaCpp {

// What the caller shares with createAccess. The viewer passes both; the
// converter passes neither.
struct AccessContext {
  // The viewer's configuration node; "verbose-disk-access" (default "0") is
  // read from it for every "disk" node. Null: not verbose.
  StringTree::Ptr config;
  // The slot of the one RAM cache shared by the viewer's queries; "lruam"
  // fills it when empty and returns what it holds, for every data set the
  // viewer opens. Null: "lruam" gives no access.
  Access::Ptr* ramCache = nullptr;
  // How long the transfers of a "network" node may go without a byte moved.
  int64_t inactivityTimeoutMs = Socket::kDefaultInactivityTimeout;
};

// The access that node describes for the data set of volume opened from
// url, or an empty pointer for an empty node, a volume without a file, an
// unknown or empty type, or a node whose access cannot be built.
Access::Ptr createAccess(const StringTree::Ptr& node, const Volume::Ptr& volume, const Url& url,
                         const AccessContext& context = AccessContext());

// The field list of the data set as header text, one "name N*type options"
// description per field joined by "+ ", e.g. "data 1*uint8 compressed+ mask
// 1*uint8 " (what a disk cache made for it is created with).
std::string describeFields(const KolvaFile* file);

}  // namespace KolvaCpp

#endif  // KOLVA_DB_ACCESS_CONFIG_H
