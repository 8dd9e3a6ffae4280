// JSON texts of the sweep's dense shapes for the engines that read JSON answers (OpenSearch,
// Qdrant): one value of a shape at a given size, and arrays of rows whose cells hold such values,
// from which each engine's file builds its server's answers at the engine's read limit; a fake
// HTTP server for them; and the case of each shape that an engine's file registers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sweep.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/testing/fake_http_server.hpp"

namespace tavolk::bench::sweep::json_shapes {

// The JSON text of one value of `shape`, at most `bytes` long and within a few bytes of it, nested
// no deeper than `depth` levels (the "deep" shape uses them all):
//   escapes    a string of U+0001, six bytes each on the wire and again in every answer
//   long-names a string of one letter repeated (a name, where an engine repeats names)
//   deep       arrays of arrays `depth` deep, side by side
//   numbers    an array of 1e-400, numbers below a double's range that keep their text
//   objects    an object of members "":0, the text whose tree is largest for its size
inline std::string value(const std::string& shape, std::size_t bytes, int depth = 100) {
  std::string out;
  out.reserve(bytes);
  auto repeat = [&](const std::string& head, const std::string& piece, const std::string& separator,
                    const std::string& tail) {
    out = head;
    for (bool first = true;; first = false) {
      const std::size_t more = (first ? 0 : separator.size()) + piece.size();
      if (out.size() + more + tail.size() > bytes) break;
      if (!first) out += separator;
      out += piece;
    }
    out += tail;
  };
  if (shape == kEscapes) {
    repeat("\"", "\\u0001", "", "\"");
  } else if (shape == kDeep) {
    const int levels = std::max(depth, 1);
    repeat("[", std::string(levels - 1, '[') + std::string(levels - 1, ']'), ",", "]");
  } else if (shape == kKeptNumbers) {
    repeat("[", "1e-400", ",", "]");
  } else if (shape == kDenseObjects) {
    repeat("{", "\"\":0", ",", "}");
  } else {
    repeat("\"", "n", "", "\"");
  }
  return out;
}

// An array of `rows` rows of about `bytes` in all: row(i, cell) for each, `cell` the value of
// the shape that row holds `cells` times (a JSON text), sized so that the rows together fill the
// bytes.
inline std::string rows(std::size_t rows, std::size_t bytes, const std::string& shape, int depth,
                        const std::function<std::string(std::size_t, const std::string&)>& row,
                        std::size_t cells = 1) {
  const std::string probe = row(rows - 1, "null");
  const std::size_t overhead = probe.size() - 4 * cells + 1;
  const std::size_t room = bytes / rows > overhead ? bytes / rows - overhead : 0;
  const std::size_t cell_bytes = std::max<std::size_t>(room / cells, 2);
  const std::string cell = value(shape, cell_bytes, depth);
  std::string out = "[";
  out.reserve(bytes + rows * 32);
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) out += ',';
    out += row(i, cell);
  }
  return out + "]";
}

// rows() for rows that are an object's members ("key":value): the object of them.
inline std::string members(
    std::size_t count, std::size_t bytes, const std::string& shape, int depth,
    const std::function<std::string(std::size_t, const std::string&)>& member,
    std::size_t cells = 1) {
  std::string out = rows(count, bytes, shape, depth, member, cells);
  out.front() = '{';
  out.back() = '}';
  return out;
}

// A fake HTTP server answering each route with one text, the same for every request.
class JsonServer final : public Server {
 public:
  std::string where() const override { return std::to_string(server_.port()); }
  void serve(const std::string& method, const std::string& path, std::string body) {
    serve(method, path, std::make_shared<const std::string>(std::move(body)));
  }
  // One text for several routes, held once.
  void serve(const std::string& method, const std::string& path,
             std::shared_ptr<const std::string> shared) {
    server_.route(method, path, [shared](const testing::CapturedRequest&) {
      testing::FakeAnswer answer;
      answer.body = *shared;
      return answer;
    });
  }

 private:
  testing::FakeHttpServer server_;
};

// The five dense shapes, in the order the sweep lists them.
inline const char* const kShapes[] = {kEscapes, kLongNames, kDeep, kKeptNumbers, kDenseObjects};

// What an engine's cases share but for their shape: the engine, the shape of its quick case,
// how its server is made for a shape and how a session is opened on it, every view's
// parameters and the console's inputs.
struct ShapeCases {
  std::string engine;
  std::string quick;
  std::function<std::unique_ptr<Server>(const std::string& shape)> serve;
  std::function<Result<std::unique_ptr<EngineSession>>(const std::string& where)> open;
  std::string params;  // JSON text
  std::vector<std::string> console;
};

// One case of `cases` per shape.
inline std::vector<Case> each_shape(const ShapeCases& cases) {
  std::vector<Case> out;
  for (const char* shape : kShapes) {
    Case c;
    c.engine = cases.engine;
    c.shape = shape;
    c.quick = c.shape == cases.quick;
    c.serve = [serve = cases.serve, shape = std::string(shape)] { return serve(shape); };
    c.open = cases.open;
    c.params = [params = cases.params](const std::string&) { return *json::parse(params); };
    c.console = cases.console;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tavolk::bench::sweep::json_shapes
