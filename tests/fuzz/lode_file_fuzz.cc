// The file opener and everything a read or a commit does to a damaged file. The
// input is a whole file image; its first byte chooses whether to set the recovery
// flag and whether to give the slots valid checksums, so that damage gets past the
// slot check and reaches the pages. Any outcome but a crash, a hang, a sanitizer
// report or an exception is fine (damage a clean open does not read may make the
// reopen after a commit fail, so that is allowed too).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fault_file.h"
#include "lode/checksum.h"
#include "lode/database.h"
#include "lode/format.h"

namespace {

lode::Options options() {
  lode::Options o;
  o.page_size = 512;
  o.region_size = 32 << 10;
  o.cache_bytes = 1 << 20;
  return o;
}

// Reads every table it can; errors are expected.
void read_everything(lode::Database& db) {
  auto rtx = db.begin_read();
  if (!rtx) return;
  auto tables = rtx->list_tables();
  if (!tables) return;
  for (const auto& def : *tables) {
    auto t = rtx->open_table(def);
    if (!t) continue;
    (void)t->for_each([](lode::Bytes, lode::Bytes) { return true; });
    (void)t->get(lode::as_bytes("k1"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  uint8_t mode = data[0];
  std::vector<uint8_t> image(data + 1, data + size);
  if (image.size() >= lode::kHeaderSize) {
    if (mode & 1) image[9] |= lode::kStateRecoveryBit;
    if (mode & 2) {
      for (uint32_t off : lode::kSlotOffset) {
        auto sum = lode::checksum_of(lode::Bytes(&image[off], 112));
        lode::store_checksum(&image[off + 112], sum);
      }
    }
  }
  // A damaged header can name a layout of gigabytes; a real file would be sparse there,
  // this one is memory.
  lode_test::FaultDisk disk(std::move(image), 64 << 20);
  {
    auto db = lode::Database::open(disk.open_file(), options());
    if (!db) return 0;
    read_everything(**db);
    (void)(*db)->verify();
    auto w = (*db)->begin_write();
    if (!w) return 0;
    if (auto t = w->open_table({"tavo_objects", lode::ValueType::kBytes}); t) {
      for (int i = 0; i < 8; ++i) {
        std::string k = "k" + std::to_string(i * 7 % 11);
        (void)(*t)->insert(lode::as_bytes(k),
                           lode::as_bytes(std::string(i == 7 ? 5000 : 40 * i, 'v')));
        (void)(*t)->remove(lode::as_bytes("k" + std::to_string(i)));
      }
    }
    (void)w->commit(mode & 4 ? lode::Durability::kImmediate : lode::Durability::kNone);
  }
  // Closing wrote the commit and the free space: open what it left.
  if (auto again = lode::Database::open(disk.open_file(), options()); again)
    read_everything(**again);
  // make_corpus.py grows its seed files by saving what a run leaves.
  if (const char* dump = std::getenv("LODE_FUZZ_DUMP")) {
    auto left = disk.contents();
    std::ofstream(dump, std::ios::binary)
        .write(reinterpret_cast<const char*>(left.data()),
               static_cast<std::streamsize>(left.size()));
  }
  return 0;
}
