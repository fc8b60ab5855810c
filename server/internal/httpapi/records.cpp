// Products and virtual hosts: list, create, save under an id, delete.
#include "httpapi/server.h"
#include "store/store.h"
#include "types/types.h"

namespace httpapi {

void Server::listProducts(ResponseWriter& w, Request&) {
  auto list = store->ListProducts();
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, *list);
}

void Server::createProduct(ResponseWriter& w, Request& r) {
  types::Product p;
  if (!decode(w, r, p)) return;
  p.ID.clear();  // the store makes the id
  auto saved = store->PutProduct(p);
  if (!saved) return writeErr(w, 500, saved.error());
  writeJSON(w, *saved);
}

void Server::putProduct(ResponseWriter& w, Request& r) {
  types::Product p;
  if (!decode(w, r, p)) return;
  p.ID = r.path_value("id");
  auto saved = store->PutProduct(p);
  if (!saved) return writeErr(w, 500, saved.error());
  writeJSON(w, *saved);
}

void Server::deleteProduct(ResponseWriter& w, Request& r) {
  // Every failure here, a missing record or another, answers 404 with its text.
  if (auto err = store->DeleteProduct(r.path_value("id"))) return writeErr(w, 404, err);
  w.write_header(204);
}

void Server::listRules(ResponseWriter& w, Request&) {
  auto list = store->ListRules();
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, *list);
}

void Server::createRule(ResponseWriter& w, Request& r) {
  types::ScriptRule rule;
  if (!decode(w, r, rule)) return;
  rule.ID.clear();
  auto saved = store->PutRule(rule);
  if (!saved) return writeErr(w, 500, saved.error());
  writeJSON(w, *saved);
}

void Server::putRule(ResponseWriter& w, Request& r) {
  types::ScriptRule rule;
  if (!decode(w, r, rule)) return;
  rule.ID = r.path_value("id");
  auto saved = store->PutRule(rule);
  if (!saved) return writeErr(w, 500, saved.error());
  writeJSON(w, *saved);
}

void Server::deleteRule(ResponseWriter& w, Request& r) {
  if (auto err = store->DeleteRule(r.path_value("id"))) return writeErr(w, 404, err);
  w.write_header(204);
}

}  // namespace httpapi
