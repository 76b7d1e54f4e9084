// The stand-in's table of documents by id against a plain map: after any
// run of inserts and erases every key still present is found with its
// value, every other key is missing, and the entries are exactly the
// map's. Erases are where open addressing goes wrong (a probe run cut
// short, an entry moved without its slot), so the runs erase often and
// keep the table small enough for long runs of neighbouring slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "testbed/elasticsearch/id_table.h"

namespace testbed::elasticsearch {
namespace {

// Short keys and keys too long to be held inline.
std::string KeyOf(uint32_t k) { return (k % 3 == 0 ? std::string(30, 'x') : std::string("id")) + std::to_string(k); }

void ExpectSameAs(const IdTable<int>& table, const std::map<std::string, int>& model, int key_space) {
  ASSERT_EQ(table.size(), model.size());
  std::map<std::string, int> listed;
  for (const auto& entry : table.entries()) {
    const std::string key(entry.key.view());
    EXPECT_TRUE(listed.emplace(key, entry.value).second) << key;
  }
  EXPECT_EQ(listed, model);
  for (int k = 0; k < key_space; ++k) {
    const std::string key = KeyOf(static_cast<uint32_t>(k));
    const int* found = table.Find(key);
    auto expected = model.find(key);
    if (expected == model.end()) {
      EXPECT_EQ(found, nullptr) << key;
    } else {
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(*found, expected->second) << key;
    }
  }
}

TEST(IdTableTest, RunsOfInsertsAndErasesKeepEveryKeyAsAPlainMapDoes) {
  for (const int key_space : {5, 40, 3000}) {
    std::mt19937 random(static_cast<uint32_t>(key_space));
    IdTable<int> table;
    std::map<std::string, int> model;
    for (int step = 0; step < 20000; ++step) {
      const std::string key = KeyOf(random() % static_cast<uint32_t>(key_space));
      const uint32_t what = random() % 10;
      if (what < 5) {
        if (!model.count(key)) {
          table.Insert(key, step);
          model[key] = step;
        }
      } else if (what < 8) {
        EXPECT_EQ(table.Erase(key), model.erase(key) == 1) << key;
      } else {
        table[key] = step;  // present or not
        model[key] = step;
      }
      if (step % 997 == 0) ExpectSameAs(table, model, key_space);
    }
    ExpectSameAs(table, model, key_space);
    table.Clear();
    model.clear();
    ExpectSameAs(table, model, key_space);
  }
}

}  // namespace
}  // namespace testbed::elasticsearch
