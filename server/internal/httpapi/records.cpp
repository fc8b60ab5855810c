// Products and virtual hosts: list, create, save under an id, delete. Both kinds answer alike.
#include "httpapi/server.h"
#include "store/store.h"
#include "types/types.h"

namespace httpapi {

namespace {

template <class List>
void listAll(ResponseWriter& w, List list) {
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, *list);
}

// Reads a record, gives it the id (empty: the store makes one; an id in the body is ignored),
// stores it and answers the stored record.
template <class T, class Put>
void saveWithID(ResponseWriter& w, Request& r, std::string id, Put put) {
  T rec;
  if (!decode(w, r, rec)) return;
  rec.ID = std::move(id);
  auto saved = put(std::move(rec));
  if (!saved) return writeErr(w, 500, saved.error());
  writeJSON(w, *saved);
}

// Every failure, a missing record or another, answers 404 with its text.
void deleted(ResponseWriter& w, const base::Error& err) {
  if (err) return writeErr(w, 404, err);
  w.writeHeader(204);
}

}  // namespace

void RecordRoutes::Register(Router& m) {
  addRoute(m, this, "GET", "/api/products", &RecordRoutes::listProducts);
  addRoute(m, this, "POST", "/api/products", &RecordRoutes::createProduct);
  addRoute(m, this, "PUT", "/api/products/{id}", &RecordRoutes::putProduct);
  addRoute(m, this, "DELETE", "/api/products/{id}", &RecordRoutes::deleteProduct);
  addRoute(m, this, "GET", "/api/rules", &RecordRoutes::listRules);
  addRoute(m, this, "POST", "/api/rules", &RecordRoutes::createRule);
  addRoute(m, this, "PUT", "/api/rules/{id}", &RecordRoutes::putRule);
  addRoute(m, this, "DELETE", "/api/rules/{id}", &RecordRoutes::deleteRule);
}

void RecordRoutes::listProducts(ResponseWriter& w, Request&) { listAll(w, store->ListProducts()); }

void RecordRoutes::createProduct(ResponseWriter& w, Request& r) {
  saveWithID<types::Product>(w, r, "", [this](types::Product p) { return store->PutProduct(std::move(p)); });
}

void RecordRoutes::putProduct(ResponseWriter& w, Request& r) {
  saveWithID<types::Product>(w, r, r.pathValue("id"),
                             [this](types::Product p) { return store->PutProduct(std::move(p)); });
}

void RecordRoutes::deleteProduct(ResponseWriter& w, Request& r) { deleted(w, store->DeleteProduct(r.pathValue("id"))); }

void RecordRoutes::listRules(ResponseWriter& w, Request&) { listAll(w, store->ListRules()); }

void RecordRoutes::createRule(ResponseWriter& w, Request& r) {
  saveWithID<types::ScriptRule>(w, r, "", [this](types::ScriptRule p) { return store->PutRule(std::move(p)); });
}

void RecordRoutes::putRule(ResponseWriter& w, Request& r) {
  saveWithID<types::ScriptRule>(w, r, r.pathValue("id"),
                                [this](types::ScriptRule p) { return store->PutRule(std::move(p)); });
}

void RecordRoutes::deleteRule(ResponseWriter& w, Request& r) { deleted(w, store->DeleteRule(r.pathValue("id"))); }

}  // namespace httpapi
