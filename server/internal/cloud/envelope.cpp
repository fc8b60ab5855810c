/*
 * Decodes a reply body into an Envelope and passes a decoding error on unchanged.
 */
#include "cloud/envelope.h"

namespace cloud {

base::Result<Envelope> ReadEnvelope(std::string_view body) {
  Envelope env;
  if (auto err = base::json::decode(body, env)) return err;
  return env;
}

}  // namespace cloud
