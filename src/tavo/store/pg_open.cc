/*
 * Parses the URL, then opens the database; the first failure is returned.
 */
#include "tavo/store/pg_open.h"

namespace tavo {

Result<PgStores> open_pg_stores(std::string_view url, bool verify_reads) {
  PgTarget target = TAVO_TRY(parse_pg_url(url));
  std::shared_ptr<PgDatabase> db = TAVO_TRY(PgDatabase::open(std::move(target), verify_reads));
  // Both share db, so a head update also stores staged blocks.
  return PgStores{db, std::make_shared<PgBlockstore>(db), std::make_shared<PgOpHeadsStore>(db)};
}

}  // namespace tavo
