// Which operator the server picks. The parse tree has no types, so where an operator name has a
// refused operator among its kind, the operands' types are worked out from what the look-up
// answered (the columns of the relations named, the types written, the overloads of a called
// name, the exact operators of the name) and the server's rules of resolution are
// followed as far as that reaches: an exact match of the operands' types first (an unknown
// literal taking the other operand's type, then its base type), else any operator whose types
// the operands convert to implicitly. Where a type cannot be told, an operand may be of any
// type, so the use is refused.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "safe_mode.hpp"
#include "safe_mode_tree.hpp"

namespace tavolk::postgres {

namespace {

using namespace parse_tree;

// The server's fixed oids of the types constants and a few expressions have.
constexpr std::uint32_t kBool = 16, kName = 19, kInt8 = 20, kInt4 = 23, kText = 25,
                        kUnknown = 705, kDate = 1082, kTime = 1083, kTimestamp = 1114,
                        kTimestampTz = 1184, kTimeTz = 1266, kBit = 1560, kNumeric = 1700,
                        kRecord = 2249;

// Expressions and queries nested deeper than this are not followed: their types count as
// undetermined. The parse tree is at most 2,000 levels deep, so the walk's recursion is bounded
// by that, a few hundred bytes of stack a level.
constexpr int kNesting = 1000;
// Bounds the refusing walk (visit and select), while kNesting bounds the working out of types.
// Past kNesting a type is merely undetermined; past this the whole statement is refused, because
// operators further down would go unjudged.
constexpr int kTreeDepth = 2000;
// How many visited values pass between two polls of the stop condition, so that the poll costs
// little on a large tree.
constexpr std::size_t kStopEvery = 4096;

// What is known of one operand's type. A default `Type{}` is Undetermined, so a path that cannot
// work a type out returns that and the use ends in a refusal instead of a guess.
struct Type {
  enum class Kind { Undetermined, Known, Absent };  // Absent: a prefix operator's left
  Kind kind = Kind::Undetermined;
  std::uint32_t oid = 0;      // 0 with `element`: an array whose type's oid is not known
  // Kept beside `oid` so that the element is known even where the array type's own oid is not.
  std::uint32_t element = 0;  // of an array built by ARRAY[...]

  // Leaves `element` at 0 even when the oid is an array type's; array_element() then finds the
  // element through the type's facts.
  static Type of(std::uint32_t oid) { return Type{Kind::Known, oid, 0}; }
  static Type absent() { return Type{Kind::Absent, 0, 0}; }
  bool known() const { return kind == Kind::Known; }
  bool undetermined() const { return kind == Kind::Undetermined; }
  // Compares all three fields, so an array built by ARRAY[...] with its element noted is not the
  // same as a column of that array type, whose `element` is 0. common() then answers undetermined
  // for the two.
  bool same(const Type& other) const {
    return kind == other.kind && oid == other.oid && element == other.element;
  }
};

// One column a FROM item offers. The type may be undetermined while the name is certain, and a
// look-up of that name then ends with an undetermined type.
struct Column {
  std::string name;
  Type type;
};

// What a name in a query resolves to in one FROM item. An incomplete item may hold columns
// not listed (a relation the look-up did not answer, a function's result).
struct Item {
  // The name that qualifies the columns: the alias where one is written, else the relation's, WITH
  // query's or function's own name. Empty where there is none.
  std::string refname;
  std::vector<Column> columns;
  // While true, a name missing from `columns` is surely not in this item, so column_type() may go
  // on to the outer query. False stops that search.
  bool complete = true;
  // False when a column's name is one the check does not work out: a name not found may be it.
  bool names_certain = true;
};

// An operator's name as the statement gives it. `elsewhere`: qualified with a schema other than
// pg_catalog (OPERATOR(s.=)).
struct OperatorName {
  // A view into the parse tree or a string literal, so an OperatorName must not outlive the
  // statement it was read from.
  std::string_view name;
  bool elsewhere = false;
  // An unqualified name; implicit, as most uses have one.
  OperatorName(std::string_view name) : name(name) {}  // NOLINT(google-explicit-constructor)
  OperatorName(const char* name) : name(name) {}       // NOLINT(google-explicit-constructor)
  OperatorName(std::string_view name, bool elsewhere) : name(name), elsewhere(elsewhere) {}
};

// The operator of a name list (["="], ["s", "="]), or nullopt.
std::optional<OperatorName> operator_name(const json::Object& node, std::string_view key) {
  const json::Array* names = array_field(node, key);
  // An absent or empty list, or a last part that is not text, gives nullopt, and callers then have
  // no operator to judge.
  if (names == nullptr || names->empty()) return std::nullopt;
  auto last = string_text(names->back());
  if (!last) return std::nullopt;
  // The schema is the part just before the operator. ["="] and ["pg_catalog", "="] give
  // `elsewhere` false, ["s", "="] gives true.
  auto schema = names->size() > 1 ? string_text((*names)[names->size() - 2]) : std::nullopt;
  return OperatorName(*last, schema && *schema != "pg_catalog");
}

// The items of an array that may be absent.
const json::Array& listed_or_none(const json::Array* array) {
  // Static, because a reference is returned: a temporary empty array would be gone before the
  // caller's loop ran over it.
  static const json::Array kNone;
  return array != nullptr ? *array : kNone;
}

// Whether `tree` reads a relation of that name written without a schema: a WITH query that
// does reads itself.
bool reads(const json::Value& tree, std::string_view name) {
  // A name with a schema cannot mean a WITH query, so such a RangeVar is passed over.
  return any_member(tree, [&](std::string_view key, const json::Object& value) {
    return key == "RangeVar" && !value.contains("schemaname") &&
           text_field(value, "relname") == std::optional(name);
  });
}

// The scope of one query: what its column and relation names can resolve to. Levels live on the
// stack of the calls that build them and are linked by plain pointers, so a Level must not be kept
// after the call that owns its `outer` returns.
struct Level {
  std::vector<Item> items;
  // In the order written. level_of() adds each one only after working out its columns, so a WITH
  // query sees those before it.
  std::vector<std::pair<std::string, Item>> ctes;  // the WITH queries visible here and below
  const Level* outer = nullptr;
};

// Walks the statement and refuses the first use of an operator that may be a refused one. The walk
// (visit, select, from_entry, judge_node) changes state through `refusal_`; the methods that work
// out types and scopes are const and answer "undetermined" instead of failing. It holds references
// and pointers into the catalogue and the statement, so both must outlive it, and it is made for
// one run().
class OperatorCheck {
 public:
  OperatorCheck(const SafeModeStatement& statement, const SafeModeCatalogue& catalogue,
                const SafeModeStop& stop)
      : statement_(statement), catalogue_(catalogue), stop_(stop) {
    // Indexes the operators by name once. The pointers lead into `catalogue.operators`, so that
    // list must not change while the check exists.
    for (const SafeModeCatalogue::Operator& op : catalogue.operators) {
      named_[op.name].push_back(&op);
      // The cheap gate of the check: a name not in this set cannot lead to a refusal, so judge()
      // and judge_node() drop it before or without resolving anything.
      if (op.refused) refused_names_.insert(op.name);
    }
  }

  // Answers nullopt when nothing is refused. With no refused operator in the catalogue the tree is
  // not walked. The result is moved out, so a second call would not start afresh.
  std::optional<SqlError> run() {
    if (refused_names_.empty()) return std::nullopt;
    // Starts without a level: outside a SELECT there is no scope here, so a column named there has
    // an undetermined type.
    visit(statement_.tree, nullptr, 0);
    return std::move(refusal_);
  }

 private:
  // ----- types and their facts -----

  const SafeModeCatalogue::TypeFacts* facts(std::uint32_t oid) const {
    // Null means the look-up did not answer for this type. Callers must read that as "cannot
    // tell", not as "an ordinary type".
    auto found = catalogue_.type_facts.find(oid);
    return found == catalogue_.type_facts.end() ? nullptr : &found->second;
  }

  // Follows a domain (kind 'd') down to the type it is built on: a domain over a domain over text
  // takes two steps to text. A type without facts is returned as it is. The limit of 32 steps ends
  // the loop even if the facts formed a cycle.
  std::uint32_t base(std::uint32_t oid) const {
    for (int steps = 0; steps < 32; ++steps) {
      const auto* known = facts(oid);
      if (known == nullptr || known->kind != 'd' || known->base == 0) return oid;
      oid = known->base;
    }
    return oid;
  }

  // The element noted by array_of() comes first, as the array's oid may be 0. Otherwise the base
  // type is asked, so that a domain over an array counts as an array. 0 means not an array, or not
  // known to be one.
  std::uint32_t array_element(const Type& type) const {
    if (type.element != 0) return type.element;
    const auto* known = facts(base(type.oid));
    return known != nullptr ? known->element : 0;
  }

  // For messages. A type without a known name is shown by number, for instance "type 90001".
  std::string type_name(std::uint32_t oid) const {
    const auto* known = facts(oid);
    return known != nullptr && !known->name.empty() ? known->name : "type " + std::to_string(oid);
  }

  // Whether the server may convert an operand of `from` to `to` implicitly; true where the
  // facts do not tell.
  bool accepts(const Type& from, std::uint32_t to) const {
    // An unknown literal or an undetermined type may become anything, and a type always fits
    // itself. This answer must lean towards true: a wrong true refuses a harmless statement, a
    // wrong false lets a refused operator through.
    if (!from.known() || from.oid == kUnknown || from.oid == to) return true;
    const auto* target = facts(to);
    if (target == nullptr) return true;
    // Both sides are reduced to their base types, so a domain over text is treated as text in the
    // comparisons and in the cast look-up below.
    std::uint32_t source = base(from.oid), wanted = base(to);
    const auto* wanted_facts = facts(wanted);
    // A pseudo-type (kind 'p'), such as one standing for any element, is accepted without checking
    // which real types it admits.
    if (source == wanted || target->kind == 'p' || wanted_facts == nullptr ||
        wanted_facts->kind == 'p')
      return true;
    // An array operand fits an array parameter whatever the two element types are; the elements
    // are not compared, which can only widen the answer. An oid of 0 is an array whose type is not
    // known.
    const bool source_array = array_element(from) != 0;
    if (wanted_facts->element != 0) return source_array || from.oid == 0;
    const auto* source_facts = facts(source);
    if (source_facts == nullptr) return true;
    // Rows convert among themselves here: a named composite type (kind 'c') and the anonymous
    // record are taken as interchangeable.
    if ((wanted_facts->kind == 'c' || wanted == kRecord) &&
        (source_facts->kind == 'c' || source == kRecord))
      return true;
    // The casts are keyed by base types, source first. With int4 and int8 the pair {23, 20} is
    // looked for; {20, 23} would be the opposite direction.
    return catalogue_.implicit_casts.contains({source, wanted});
  }

  // ----- resolution -----

  // The refused operator the server may pick for these operands, or nullptr. `elsewhere`: the
  // name is qualified with a schema other than pg_catalog, whose operators the server then does
  // not consider.
  const SafeModeCatalogue::Operator* may_pick_refused(std::string_view name, bool elsewhere,
                                                      Type left, Type right,
                                                      const SafeModeCatalogue::Operator** any) const {
    // Besides the result, `*any` is set to the first refused operator of the name. The caller
    // needs it to tell "no refused operator can be picked" from "the operands' types are
    // undetermined", as both return nullptr. A name not found leaves `*any` untouched, so the
    // caller must start it as null.
    auto found = named_.find(name);
    if (found == named_.end()) return nullptr;
    const std::vector<const SafeModeCatalogue::Operator*>& named = found->second;
    const SafeModeCatalogue::Operator* refused = nullptr;
    for (const auto* op : named)
      if (op->refused && refused == nullptr) refused = op;
    *any = refused;
    if (refused == nullptr) return nullptr;
    // Left to judge(), which sees `*any` set and refuses with its own message.
    if (left.undetermined() || right.undetermined()) return nullptr;
    const bool prefix = left.kind == Type::Kind::Absent;
    // Prefix operators are listed with a left type of 0, so an absent left operand has to be
    // looked up as 0.
    auto left_oid = [&](const Type& type) { return prefix ? 0u : type.oid; };
    // An exact match, an unknown literal taking the other operand's type.
    Type l = left, r = right;
    bool substituted = false;
    // For `col = 'x'` with col of type int4, both sides become int4. Two unknown literals stay
    // unknown on both sides and match only an operator declared so.
    if (!prefix && l.oid == kUnknown && r.oid != kUnknown) {
      l = r;
      substituted = true;
    } else if (!prefix && r.oid == kUnknown && l.oid != kUnknown) {
      r = l;
      substituted = true;
    }
    // Looks at every operator with exactly these types, since several schemas may hold one. A
    // refused one is returned even if a harmless one was seen before it, because the search path
    // may put either first. `harmless` is only raised, not cleared.
    auto exact = [&](std::uint32_t a, std::uint32_t b,
                     bool& harmless) -> const SafeModeCatalogue::Operator* {
      for (const auto* op : named) {
        if (op->left != a || op->right != b) continue;
        if (op->refused) return op;
        // Only pg_catalog is sure to come first on the search path.
        if (op->in_catalog && !elsewhere) harmless = true;
      }
      return nullptr;
    };
    // An array whose type's oid is not known (0) cannot match exactly, and on the left it would be
    // mistaken for a prefix operator's missing operand, so it goes straight to the conversions.
    if ((prefix || l.oid != 0) && r.oid != 0) {
      bool harmless = false;
      if (const auto* op = exact(left_oid(l), r.oid, harmless)) return op;
      // The server stops at an exact match, so refused operators that the operands could merely
      // convert to are out of reach. Without this return, int4 = int4 could be refused for an
      // operator on int8.
      if (harmless) return nullptr;
      // The second exact try, on base types. For a column of a domain over text compared with 'x',
      // the first try is domain and domain, this one text and text.
      if (substituted && !prefix) {
        std::uint32_t b = base(l.oid);
        if (b != l.oid) {
          if (const auto* op = exact(b, b, harmless)) return op;
          if (harmless) return nullptr;
        }
      }
    }
    // Else any operator the operands convert to.
    for (const auto* op : named) {
      // Takes the first refused operator that fits, without ranking the candidates as the server
      // would: that one could be picked is enough to refuse. The original `left` and `right` are
      // used, not the substituted ones, so an unknown literal still fits any type.
      if (!op->refused) continue;
      // A prefix use only meets prefix operators and a use with two operands only meets operators
      // with two.
      if (prefix != (op->left == 0)) continue;
      if ((prefix || accepts(left, op->left)) && accepts(right, op->right)) return op;
    }
    return nullptr;
  }

  // The one place where a use becomes a refusal. Once a refusal is held, later calls return at
  // once, so the first offending use in walk order is the one reported. Types are taken as worked
  // out by the caller; `Type{}` on a side means "could be anything".
  void judge(const OperatorName& op, Type left, Type right, std::int64_t location) {
    const std::string_view name = op.name;
    if (refusal_ || !refused_names_.contains(name)) return;
    const SafeModeCatalogue::Operator* any = nullptr;
    const SafeModeCatalogue::Operator* picked =
        may_pick_refused(name, op.elsewhere, left, right, &any);
    if (any == nullptr) return;
    // The types are known and lead to a refused operator, so the message names that operator's
    // types. `picked` is never a harmless operator, as may_pick_refused() returns only refused
    // ones.
    if (picked != nullptr) {
      std::string on = picked->left == 0 ? type_name(picked->right)
                                         : type_name(picked->left) + " and " +
                                               type_name(picked->right);
      refuse("Safe Mode does not run the operator " + std::string(name) + " on " + on +
                 ", which the server may pick here: what its function runs reaches " +
                 safe_mode_reached_text(*picked->refused) + ".",
             location);
    } else if (left.undetermined() || right.undetermined()) {
      // Here no operator was picked because a type is missing. The message names one refused
      // operator of the name as an example, not as the one the server would take.
      std::string on = any->left == 0 ? type_name(any->right)
                                      : type_name(any->left) + " and " + type_name(any->right);
      refuse("Safe Mode does not run the operator " + std::string(name) +
                 " here: one operator of that name, on " + on + ", reaches " +
                 safe_mode_reached_text(*any->refused) +
                 ", and Safe Mode cannot tell the types of these operands, so not which operator "
                 "the server picks.",
             location);
    }
  }

  // Keeps the first refusal and ignores later ones. The statement's text goes along with the
  // location so that the error can be tied to its place.
  void refuse(std::string message, std::int64_t location) {
    if (!refusal_) refusal_ = safe_mode_refusal(std::move(message), statement_.text, location);
  }

  // ----- names in scope -----

  const Item* cte(std::string_view name, const Level* level) const {
    // Searches from the inner query outwards, so a WITH query of an inner level hides one of the
    // same name further out.
    for (; level != nullptr; level = level->outer)
      for (const auto& [cte_name, item] : level->ctes)
        if (cte_name == name) return &item;
    return nullptr;
  }

  // Applies `AS x` or `AS x(a, b)`. The alias replaces the old name, so the columns can no longer
  // be reached through it. Column names are replaced by position: columns id, name, note under
  // x(a, b) become a, b, note.
  static void rename(Item& item, const json::Object* alias) {
    if (alias == nullptr) return;
    if (auto name = text_field(*alias, "aliasname")) item.refname = std::string(*name);
    if (const json::Array* names = array_field(*alias, "colnames")) {
      for (std::size_t i = 0; i < names->size(); ++i) {
        auto text = string_text((*names)[i]);
        if (!text) continue;
        // More names than columns means the item has columns that were not worked out, so it can
        // no longer count as complete.
        if (i < item.columns.size()) item.columns[i].name = std::string(*text);
        else item.complete = false;
      }
    }
  }

  // Null both for an absent field and for one that is not an object, so callers need a single
  // test.
  static const json::Object* object_field(const json::Object& node, std::string_view key) {
    const json::Value* value = node.find(key);
    return value != nullptr && value->is_object() ? &value->as_object() : nullptr;
  }

  // The type of a written type, when the look-up resolved it.
  Type written(const json::Object& type_name) const {
    // The key is the written type's text, so it must be made by the same written_type() that the
    // look-up's answers are keyed by. A type not answered for stays undetermined.
    auto found = catalogue_.written_types.find(written_type(type_name));
    return found == catalogue_.written_types.end() ? Type{} : Type::of(found->second);
  }

  // The items a FROM entry adds; `before` holds what precedes it, which a LATERAL subquery and
  // a function in FROM may see.
  void add_items(const json::Value& entry, const Level& before, std::vector<Item>& out,
                 int depth) const {
    // Works out columns and does not judge operators; from_entry() does that for the same entry.
    // `before` is only read, and `out` is appended to, so the two must not share a vector.
    auto node = wrapped(&entry);
    // An entry that is no recognisable node still adds an incomplete item. Adding nothing would
    // let a column it holds be taken for one of an outer query.
    if (!node) return out.push_back(Item{{}, {}, false});
    auto [kind, from] = *node;
    if (kind == "RangeVar") {
      std::string relname(text_field(*from, "relname").value_or(""));
      Item item{relname, {}, true};
      // As in the server, a name without a schema means a WITH query before it means a table; with
      // a schema it can only be a relation.
      const Item* with = from->contains("schemaname") ? nullptr : cte(relname, &before);
      if (with != nullptr) {
        // The columns are copied without the WITH query's refname, since rename() below may change
        // the copy for this one use.
        item.columns = with->columns;
        item.complete = with->complete;
        item.names_certain = with->names_certain;
      } else if (auto found = catalogue_.columns.find(written_relation(*from));
                 found != catalogue_.columns.end()) {
        for (const auto& [name, type] : found->second) item.columns.push_back({name, Type::of(type)});
      } else {
        // The look-up did not answer for this relation, so names not found elsewhere may belong to
        // it.
        item.complete = false;
      }
      rename(item, object_field(*from, "alias"));
      return out.push_back(std::move(item));
    }
    if (kind == "RangeSubselect") {
      // A subquery in FROM sees the WITH queries and the outer query but not its neighbours. Only
      // LATERAL opens the items before it, so resolving a name against them otherwise would give a
      // type the server does not use.
      Level ctes_only{{}, before.ctes, before.outer};
      const Level* sees = flag(*from, "lateral") ? &before : &ctes_only;
      Item item = outputs(from->find("subquery"), sees, depth + 1);
      rename(item, object_field(*from, "alias"));
      return out.push_back(std::move(item));
    }
    if (kind == "RangeFunction") return out.push_back(function_item(*from, before, depth));
    // TABLESAMPLE wraps the relation without changing its columns, so the wrapped one is added
    // directly.
    if (kind == "RangeTableSample") {
      if (const json::Value* relation = from->find("relation"))
        return add_items(*relation, before, out, depth);
    }
    if (kind == "JoinExpr") {
      std::vector<Item> inner;
      // Left before right: `inner` holds the left side's items by the time the right side is
      // worked out, so a LATERAL on the right can refer to them.
      for (std::string_view side : {"larg", "rarg"}) {
        Level sees{before.items, before.ctes, before.outer};
        sees.items.insert(sees.items.end(), inner.begin(), inner.end());
        if (const json::Value* arg = from->find(side)) add_items(*arg, sees, inner, depth);
      }
      // An alias on a join hides the names of its parts, so they are folded into one item. That
      // item is only as complete and as certain as each part. A column shared by both sides is
      // listed twice, and column_type() then joins the two types with common().
      if (const json::Object* alias = object_field(*from, "alias")) {
        Item joined{{}, {}, true};
        for (Item& part : inner) {
          joined.complete = joined.complete && part.complete;
          joined.names_certain = joined.names_certain && part.names_certain;
          for (Column& column : part.columns) joined.columns.push_back(std::move(column));
        }
        rename(joined, alias);
        return out.push_back(std::move(joined));
      }
      // Without an alias the parts stay separate and keep their own names: in `a JOIN b`, both
      // a.id and b.id can be looked up.
      for (Item& part : inner) out.push_back(std::move(part));
      return;
    }
    // Any other kind of FROM entry keeps its alias but promises nothing about its columns.
    Item unknown{{}, {}, false};
    if (const json::Object* alias = object_field(*from, "alias")) rename(unknown, alias);
    out.push_back(std::move(unknown));
  }

  // A function in FROM: one column of its result type when that is one the look-up knows and
  // not a row, or the columns of its column definition list.
  Item function_item(const json::Object& from, const Level& before, int depth) const {
    // Starts out incomplete; only the two branches below that learn the full column list change
    // that.
    Item item{{}, {}, false};
    const json::Array* functions = array_field(from, "functions");
    // Several functions side by side (ROWS FROM) give columns of each, which are not worked out.
    if (functions == nullptr || functions->size() != 1) {
      rename(item, object_field(from, "alias"));
      return item;
    }
    // Each function comes as a list whose first item is the call, hence the two unwrappings before
    // the name can be read.
    const json::Value* pair = &(*functions)[0];
    auto list = wrapped(pair);
    const json::Array* items = list ? array_field(*list->second, "items") : nullptr;
    auto call = items != nullptr && !items->empty() ? wrapped(&(*items)[0]) : std::nullopt;
    std::optional<std::string_view> name =
        call && call->first == "FuncCall" ? last_name(*call->second, "funcname") : std::nullopt;
    if (name) item.refname = std::string(*name);
    // The statement itself lists the columns, as in `f() AS t(id int, v text)`, so the item is
    // complete even when the function is unknown. A definition whose type was not resolved still
    // gives a column, of undetermined type.
    if (const json::Array* definitions = array_field(from, "coldeflist")) {
      item.complete = true;
      for (const json::Value& definition : *definitions) {
        auto column = wrapped(&definition);
        if (!column) continue;
        const json::Object* type_name = object_field(*column->second, "typeName");
        item.columns.push_back({std::string(text_field(*column->second, "colname").value_or("")),
                                type_name != nullptr ? written(*type_name) : Type{}});
      }
    } else if (name && !flag(from, "ordinality")) {
      // WITH ORDINALITY is kept out of this branch because it adds a column. A composite (kind
      // 'c') or pseudo-type result (kind 'p') may spread into several columns, so those leave the
      // item incomplete.
      Type result = call_type(*call->second, before, depth);
      const auto* known = result.known() ? facts(result.oid) : nullptr;
      if (known != nullptr && known->kind != 'c' && known->kind != 'p') {
        item.columns.push_back({std::string(*name), result});
        item.complete = true;
      }
    }
    if (const json::Object* alias = object_field(from, "alias")) {
      // A scalar function's one column takes the alias's name as well.
      if (item.complete && item.columns.size() == 1 && !array_field(*alias, "colnames")) {
        // For `f(1) AS n` both n and n.n name the value. Done before rename(), which changes only
        // the item's name when the alias lists no columns.
        if (auto aliasname = text_field(*alias, "aliasname"))
          item.columns[0].name = std::string(*aliasname);
      }
      rename(item, alias);
    }
    return item;
  }

  // The level of a SELECT: its WITH queries and its FROM items.
  Level level_of(const json::Object& select, const Level* outer, int depth) const {
    // Works through WITH before FROM, because a FROM entry may name a WITH query. The result
    // points to `outer`, which must stay alive as long as the level is used.
    Level level{{}, {}, outer};
    if (const json::Object* with = object_field(select, "withClause")) {
      const bool recursive = flag(*with, "recursive");
      for (const json::Value& raw : listed_or_none(array_field(*with, "ctes"))) {
        auto node = wrapped(&raw);
        if (!node || node->first != "CommonTableExpr") continue;
        std::string name(text_field(*node->second, "ctename").value_or(""));
        const json::Value* query = node->second->find("ctequery");
        Item item;
        if (recursive && query != nullptr && reads(*query, name)) {
          // The recursive term reads the query itself: the server takes the types of the
          // other and fails the statement where the recursive one's differ.
          level.ctes.emplace_back(name, Item{name, {}, false});
          // The final argument makes outputs_of() answer with the first branch alone, whose types
          // do not depend on the recursion.
          item = outputs(query, &level, depth + 1, true);
          level.ctes.pop_back();
        } else {
          item = outputs(query, &level, depth + 1);
        }
        item.refname = name;
        if (const json::Array* names = array_field(*node->second, "aliascolnames")) {
          for (std::size_t i = 0; i < names->size(); ++i) {
            auto text = string_text((*names)[i]);
            // Names beyond the known columns are dropped; for an item that is already incomplete
            // they change nothing.
            if (text && i < item.columns.size()) item.columns[i].name = std::string(*text);
          }
        }
        // Added only now, after its own query was worked out: a WITH query that is not recursive
        // and names itself means a table or an outer WITH query.
        level.ctes.emplace_back(std::move(name), std::move(item));
      }
    }
    if (const json::Array* from = array_field(select, "fromClause")) {
      for (const json::Value& entry : *from) {
        // Collected apart from `level.items`, since add_items() reads the level while it appends.
        // Moving the items over afterwards lets the next entry see them.
        std::vector<Item> added;
        add_items(entry, level, added, depth);
        for (Item& item : added) level.items.push_back(std::move(item));
      }
    }
    return level;
  }

  // The name a target list entry gets where it says none, when that is sure.
  static std::optional<std::string> figured_name(const json::Value& value) {
    // Nullopt means the name is not sure. outputs_of() then clears `names_certain`, so that a name
    // not found is not looked for further out.
    auto node = wrapped(&value);
    if (!node) return std::nullopt;
    if (node->first == "ColumnRef") {
      const json::Array* fields = array_field(*node->second, "fields");
      if (fields == nullptr || fields->empty()) return std::nullopt;
      // The last part names the output: t.a comes out as a. A star has no text there and gives no
      // name.
      if (auto text = string_text(fields->back())) return std::string(*text);
      return std::nullopt;
    }
    if (node->first == "FuncCall") {
      if (auto name = last_name(*node->second, "funcname")) return std::string(*name);
      return std::nullopt;
    }
    if (node->first == "TypeCast") {
      // A cast keeps the name of what it casts where there is one, else takes the type's:
      // `a::text` is named a, `'1'::int4` is named int4.
      if (const json::Value* arg = node->second->find("arg"))
        if (auto inner = figured_name(*arg)) return inner;
      const json::Object* type_name = object_field(*node->second, "typeName");
      if (type_name != nullptr)
        if (auto name = last_name(*type_name, "names")) return std::string(*name);
    }
    return std::nullopt;
  }

  // The columns a query answers with. `recursive_term`: the query's later set-operation branch
  // reads the query itself, so its first gives the types.
  Item outputs(const json::Value* query, const Level* outer, int depth,
               bool recursive_term = false) const {
    // Anything but a SELECT, or no query, gives an incomplete item with no columns, which makes
    // every name looked up in it undetermined.
    auto node = query != nullptr ? wrapped(query) : std::nullopt;
    // A write's RETURNING and the like are not followed.
    if (!node || node->first != "SelectStmt") return Item{{}, {}, false};
    return outputs_of(*node->second, outer, depth, recursive_term);
  }

  // The same for a SELECT's own node (a set operation's branches come as such).
  Item outputs_of(const json::Object& select, const Level* outer, int depth,
                  bool recursive_term = false) const {
    // Ends the recursion through nested queries. The answer is an incomplete item, so what depends
    // on it becomes undetermined and is judged as such.
    if (depth > kNesting) return Item{{}, {}, false};
    Level level = level_of(select, outer, depth);
    if (text_field(select, "op").value_or("SETOP_NONE") != "SETOP_NONE") {
      // The branches of a set operation see its WITH queries and the outer queries, but not FROM
      // items of the node that joins them.
      level.items.clear();
      const json::Object* larg = object_field(select, "larg");
      const json::Object* rarg = object_field(select, "rarg");
      if (larg == nullptr || rarg == nullptr) return Item{{}, {}, false};
      Item left = outputs_of(*larg, &level, depth + 1);
      // Returned before the right branch is looked at, since that one reads the query being worked
      // out.
      if (recursive_term) return left;
      Item right = outputs_of(*rarg, &level, depth + 1);
      // Types are paired by position, which needs both full lists and equal lengths.
      if (!left.complete || !right.complete || left.columns.size() != right.columns.size())
        return Item{{}, {}, false};
      for (std::size_t i = 0; i < left.columns.size(); ++i) {
        Type& type = left.columns[i].type;
        // The left branch gives the names, both give the types. int4 with an unknown literal stays
        // int4, int4 with int8 becomes undetermined, and two unknown literals become text.
        type = common(type, right.columns[i].type);
        if (type.known() && type.oid == kUnknown) type = Type::of(kText);
      }
      return left;
    }
    // A VALUES list: the type of each column is gathered down all its rows. Columns get the
    // server's names column1, column2 and so on.
    if (const json::Array* rows = array_field(select, "valuesLists")) {
      Item values{{}, {}, true};
      Level& sees = level;
      for (const json::Value& row : *rows) {
        auto list = wrapped(&row);
        const json::Array* cells = list ? array_field(*list->second, "items") : nullptr;
        if (cells == nullptr) return Item{{}, {}, false};
        for (std::size_t i = 0; i < cells->size(); ++i) {
          // A new column starts as an unknown literal because common() lets the other side win
          // over it; the first typed cell then sets the type. For (1), ('2'), (NULL) it stays
          // int4.
          if (i >= values.columns.size())
            values.columns.push_back({"column" + std::to_string(i + 1), Type::of(kUnknown)});
          values.columns[i].type = common(values.columns[i].type, type_of((*cells)[i], sees, depth));
        }
      }
      // Done only after the last row: turning to text earlier would clash with a typed cell
      // further down.
      for (Column& column : values.columns)
        if (column.type.known() && column.type.oid == kUnknown) column.type = Type::of(kText);
      return values;
    }
    Item answer{{}, {}, true};
    const json::Array* targets = array_field(select, "targetList");
    // A SELECT without a target list is allowed and has no columns, so this empty answer is a
    // complete one.
    if (targets == nullptr) return answer;
    for (const json::Value& raw : *targets) {
      auto target = wrapped(&raw);
      if (!target) return Item{{}, {}, false};
      const json::Value* value = target->second->find("val");
      if (value == nullptr) return Item{{}, {}, false};
      // A star is replaced by the columns of the items it covers, in FROM order. The items' doubts
      // carry over: one incomplete item makes the whole answer incomplete, as the positions after
      // it are no longer known.
      if (auto star = star_of(*value)) {
        for (const Item& item : level.items) {
          if (star->empty() || item.refname == *star) {
            answer.complete = answer.complete && item.complete;
            answer.names_certain = answer.names_certain && item.names_certain;
            answer.columns.insert(answer.columns.end(), item.columns.begin(), item.columns.end());
          }
        }
        continue;
      }
      std::optional<std::string> name;
      if (auto given = text_field(*target->second, "name")) name = std::string(*given);
      else name = figured_name(*value);
      // The column is still added under an empty name, so that counts and positions stay right for
      // callers that match by position.
      if (!name) answer.names_certain = false;
      answer.columns.push_back({name.value_or(""), type_of(*value, level, depth)});
    }
    return answer;
  }

  // "*" (empty) or "t.*" (t) when the value is such a ColumnRef.
  static std::optional<std::string> star_of(const json::Value& value) {
    // For s.t.* the part before the star, t, is returned. An empty string and nullopt differ: the
    // first is a bare star, the second is no star at all.
    auto node = wrapped(&value);
    if (!node || node->first != "ColumnRef") return std::nullopt;
    const json::Array* fields = array_field(*node->second, "fields");
    if (fields == nullptr || fields->empty() || !wrapped(&fields->back()) ||
        wrapped(&fields->back())->first != "A_Star")
      return std::nullopt;
    if (fields->size() == 1) return std::string();
    if (auto text = string_text((*fields)[fields->size() - 2])) return std::string(*text);
    return std::nullopt;
  }

  // The one type of several values, as the server's common type would come out where they
  // agree (unknown literals taking the other type); undetermined where they do not.
  static Type common(Type a, Type b) {
    // Tested first, so that one value of undetermined type makes the result undetermined, whatever
    // the others are. The server would choose int8 for int4 and int8; here that counts as
    // undetermined, because the choice is not worked out.
    if (a.undetermined() || b.undetermined()) return Type{};
    if (a.oid == kUnknown) return b;
    if (b.oid == kUnknown) return a;
    return a.same(b) ? a : Type{};
  }

  // Resolves `a` or `t.a` from the innermost query outwards, the way the server does, and stops as
  // soon as an item could hold the name without it being known.
  Type column_type(const json::Array& fields, const Level& level) const {
    std::vector<std::string_view> names;
    for (const json::Value& field : fields) {
      auto text = string_text(field);
      if (!text) return Type{};
      names.push_back(*text);
    }
    // Names with a schema or a field selection (three parts and more) are not followed.
    if (names.empty() || names.size() > 2) return Type{};
    for (const Level* at = &level; at != nullptr; at = at->outer) {
      std::optional<Type> found;
      // `incomplete` notes that an item at this level may hold the name unseen; `matched` notes
      // that an item of the given qualifier was found here.
      bool incomplete = false, matched = false;
      for (const Item& item : at->items) {
        if (names.size() == 2 && item.refname != names[0]) continue;
        matched = true;
        if (!item.complete || !item.names_certain) incomplete = true;
        for (const Column& column : item.columns) {
          if (column.name != names.back()) continue;
          // The same name in two items, such as both sides of a USING join, keeps its type only if
          // they agree.
          found = found ? common(*found, column.type) : column.type;
          // A subquery's plain 'x' is listed as an unknown literal, but through a column it no
          // longer behaves like one and could not take another operand's type, so it is made
          // undetermined.
          if (found->known() && found->oid == kUnknown) found = Type{};
        }
      }
      // A name found in one item stands even beside an item that may hold it too: then the
      // server finds it ambiguous and runs nothing.
      if (found) return *found;
      // Going further out would be wrong here: the name may belong to this level and hide an outer
      // column of another type. A qualifier that matched an item at this level also ends the
      // search.
      if (incomplete || (names.size() == 2 && matched)) return Type{};
    }
    return Type{};
  }

  static std::optional<std::string_view> const_kind(const json::Object& constant) {
    for (std::string_view key : {"ival", "fval", "sval", "bsval", "boolval"})
      if (constant.contains(key)) return key;
    return std::nullopt;
  }

  // Works out an expression's type from its parts. `Type{}` is the answer for a node kind not
  // listed here. The depth rises with each nested expression and query and ends at kNesting.
  Type type_of(const json::Value& expression, const Level& level, int depth) const {
    if (depth > kNesting) return Type{};
    auto node = wrapped(&expression);
    if (!node) return Type{};
    auto [kind, expr] = *node;
    if (kind == "A_Const") {
      // NULL has no type of its own and is resolved like an untyped string literal.
      if (flag(*expr, "isnull")) return Type::of(kUnknown);
      auto which = const_kind(*expr);
      if (which == "ival") return Type::of(kInt4);
      if (which == "fval") {
        // An integer too large for int4 is int8 where it fits, else numeric.
        const json::Value* inner = expr->find("fval");
        // The number is kept as text. 3000000000 has digits only and becomes int8; 1.5 has a point
        // and becomes numeric. 18 digits always fit int8, whose largest value has 19.
        std::string_view digits;
        if (inner != nullptr && inner->is_object())
          if (auto text = text_field(inner->as_object(), "fval")) digits = *text;
        const bool integer =
            !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
        return Type::of(integer && digits.size() <= 18 ? kInt8 : kNumeric);
      }
      if (which == "sval") return Type::of(kUnknown);
      if (which == "bsval") return Type::of(kBit);
      if (which == "boolval") return Type::of(kBool);
      return Type::of(kInt4);  // {"ival": {}}: the integer 0
    }
    if (kind == "TypeCast") {
      // A cast decides the type alone, so its argument is not looked at.
      const json::Object* type_name = object_field(*expr, "typeName");
      return type_name != nullptr ? written(*type_name) : Type{};
    }
    if (kind == "ColumnRef") {
      const json::Array* fields = array_field(*expr, "fields");
      return fields != nullptr ? column_type(*fields, level) : Type{};
    }
    if (kind == "FuncCall") return call_type(*expr, level, depth);
    if (kind == "A_Expr") {
      std::string_view expr_kind = text_field(*expr, "kind").value_or("");
      if (expr_kind == "AEXPR_OP") return operator_result(*expr, level, depth);
      // NULLIF gives back its first argument or NULL, so the type is that argument's.
      if (expr_kind == "AEXPR_NULLIF") {
        const json::Value* left = expr->find("lexpr");
        return left != nullptr ? type_of(*left, level, depth + 1) : Type{};
      }
      // The other kinds, such as IN, LIKE, BETWEEN and the ANY and ALL forms, are tests and give a
      // boolean.
      return Type::of(kBool);
    }
    if (kind == "BoolExpr" || kind == "NullTest" || kind == "BooleanTest")
      return Type::of(kBool);
    if (kind == "SubLink") {
      std::string_view link = text_field(*expr, "subLinkType").value_or("");
      // EXISTS, ANY and ALL are tests too. Only a scalar subquery and ARRAY(SELECT ...) take their
      // type from the query, which must then have exactly one known column.
      if (link != "EXPR_SUBLINK" && link != "ARRAY_SUBLINK") return Type::of(kBool);
      Item answer = outputs(expr->find("subselect"), &level, depth + 1);
      if (!answer.complete || answer.columns.size() != 1) return Type{};
      Type one = answer.columns[0].type;
      if (link == "EXPR_SUBLINK" || one.undetermined()) return one;
      return array_of(one.oid == kUnknown ? kText : one.oid);
    }
    if (kind == "CaseExpr" || kind == "CoalesceExpr" || kind == "MinMaxExpr") {
      // The branches that can be the value: each WHEN's result and the ELSE, or all the arguments.
      // Conditions are left out, as they do not affect the type. A missing ELSE is a null pointer
      // and is skipped below.
      std::vector<const json::Value*> results;
      if (kind == "CaseExpr") {
        for (const json::Value& when : listed_or_none(array_field(*expr, "args"))) {
          auto clause = wrapped(&when);
          if (clause) results.push_back(clause->second->find("result"));
        }
        results.push_back(expr->find("defresult"));
      } else if (const json::Array* args = array_field(*expr, "args")) {
        for (const json::Value& arg : *args) results.push_back(&arg);
      }
      // Starting from an unknown literal lets the first typed branch set the type. `CASE ... THEN
      // 'a' ELSE 'b'` never meets one and becomes text.
      Type type = Type::of(kUnknown);
      for (const json::Value* result : results)
        if (result != nullptr) type = common(type, type_of(*result, level, depth + 1));
      if (type.known() && type.oid == kUnknown) return Type::of(kText);
      return type;
    }
    if (kind == "A_ArrayExpr") {
      const json::Array* elements = array_field(*expr, "elements");
      // An empty ARRAY[] has no element to take a type from.
      if (elements == nullptr || elements->empty()) return Type{};
      Type element = Type::of(kUnknown);
      for (const json::Value& item : *elements) element = common(element, type_of(item, level, depth + 1));
      if (!element.known()) return Type{};
      // Elements that are all untyped literals make a text array.
      return array_of(element.oid == kUnknown ? kText : element.oid);
    }
    if (kind == "RowExpr") return Type::of(kRecord);
    if (kind == "CollateClause") {
      const json::Value* arg = expr->find("arg");
      return arg != nullptr ? type_of(*arg, level, depth + 1) : Type{};
    }
    if (kind == "SQLValueFunction") {
      std::string_view op = text_field(*expr, "op").value_or("");
      // The order of these tests matters: "SVFOP_CURRENT_TIME" is also the beginning of
      // "SVFOP_CURRENT_TIMESTAMP", and the same goes for the LOCALTIME pair, so the longer name
      // has to be tried first. The prefix test also takes in the forms with a precision.
      if (op == "SVFOP_CURRENT_DATE") return Type::of(kDate);
      if (op.starts_with("SVFOP_CURRENT_TIMESTAMP")) return Type::of(kTimestampTz);
      if (op.starts_with("SVFOP_CURRENT_TIME")) return Type::of(kTimeTz);
      if (op.starts_with("SVFOP_LOCALTIMESTAMP")) return Type::of(kTimestamp);
      if (op.starts_with("SVFOP_LOCALTIME")) return Type::of(kTime);
      return Type::of(kName);  // CURRENT_USER, SESSION_USER, CURRENT_CATALOG, ...
    }
    return Type{};
  }

  static bool polymorphic(std::uint32_t oid) {
    // anyelement, anyarray, anynonarray, anyenum, anyrange, anymultirange and the
    // anycompatible family.
    for (std::uint32_t type : {2283u, 2277u, 2776u, 3500u, 3831u, 4537u, 5077u, 5078u, 5079u,
                               5080u, 4538u})
      if (oid == type) return true;
    return false;
  }

  // The type of a call where every overload the server may pick for it agrees on one: an
  // exact match of the arguments' types first, else every overload they convert to. An
  // overload whose polymorphic arguments are all unknown literals is none the server can
  // pick (it would fail the statement).
  Type call_type(const json::Object& call, const Level& level, int depth) const {
    // Overloads are looked up by the last part of the name alone, so those of all schemas that
    // were answered compete.
    auto name = last_name(call, "funcname");
    auto found = name ? catalogue_.results.find(*name) : catalogue_.results.end();
    // With VARIADIC written out, the last argument is an array passed whole, which the matching by
    // position below does not cover.
    if (found == catalogue_.results.end() || flag(call, "func_variadic")) return Type{};
    std::vector<Type> args;
    if (!flag(call, "agg_star")) {
      for (const json::Value& arg : listed_or_none(array_field(call, "args"))) {
        auto node = wrapped(&arg);
        // Arguments given by name need not be in the parameters' order, so they cannot be matched
        // by position.
        if (!node || node->first == "NamedArgExpr") return Type{};
        args.push_back(type_of(arg, level, depth + 1));
      }
    }
    // The two levels of emptiness mean different things. Nullopt says no overload fits, and the
    // next pass may run; an undetermined Type says some fit but do not settle one result, which is
    // final.
    auto result_of = [&](bool exact_only) -> std::optional<Type> {
      std::optional<std::uint32_t> result;
      for (const SafeModeCatalogue::Overload& overload : found->second) {
        const std::size_t count = overload.arguments.size(), given = args.size();
        const bool variadic = overload.variadic != 0 && count >= 1;
        if (exact_only && given != count) continue;
        // The count fits when defaults fill the gap: 2 parameters with 1 default take 1 or 2
        // arguments. A variadic overload with 2 parameters takes 1 argument or more, as its last
        // parameter may be left empty or repeated.
        if (!(given <= count && given + overload.defaults >= count) &&
            !(variadic && given + 1 >= count))
          continue;
        bool fits = true, has_polymorphic = false, polymorphic_given = false;
        for (std::size_t i = 0; i < given && fits; ++i) {
          // Arguments beyond the list belong to the variadic parameter and are held against its
          // element type.
          std::uint32_t param = i < count ? overload.arguments[i] : overload.variadic;
          if (exact_only) {
            // Needs the very same oid, so an untyped literal fails this pass and is left for the
            // second.
            fits = args[i].known() && args[i].oid == param;
            continue;
          }
          if (polymorphic(param) || (variadic && i + 1 >= count && polymorphic(overload.variadic))) {
            has_polymorphic = true;
            // An argument of undetermined type counts as given too, since it may carry a real
            // type; only an untyped literal does not.
            polymorphic_given = polymorphic_given || !(args[i].known() && args[i].oid == kUnknown);
          }
          // The last listed parameter of a variadic overload is the array, but a call normally
          // passes single elements there, so either form is accepted.
          fits = accepts(args[i], param) ||
                 (variadic && i + 1 >= count && accepts(args[i], overload.variadic));
        }
        if (!fits || (has_polymorphic && !polymorphic_given)) continue;
        const auto* known = facts(overload.result);
        // A pseudo-type result, such as one that follows the argument's type, depends on the call
        // and is not worked out.
        if (known == nullptr || known->kind == 'p') return Type{};
        // Two overloads that fit but return different types leave the result open. Which one the
        // server prefers is not decided here.
        if (result && *result != overload.result) return Type{};
        result = overload.result;
      }
      if (!result) return std::nullopt;
      return Type::of(*result);
    };
    // If any overload matches exactly, the conversions are not tried, even when the exact pass
    // ends undetermined.
    if (auto exact = result_of(true)) return *exact;
    return result_of(false).value_or(Type{});
  }

  // Where the array type's oid is not known it is set to 0 and the element is still noted.
  // may_pick_refused() then skips the exact match, and array_element() still works.
  Type array_of(std::uint32_t element) const {
    const auto* known = facts(element);
    return Type{Type::Kind::Known, known != nullptr ? known->array : 0, element};
  }

  // The result of an operator whose exact match the look-up answered.
  Type operator_result(const json::Object& expr, const Level& level, int depth) const {
    // Gives a type only when the choice is beyond doubt: known operands and an exact match in
    // pg_catalog. For `a + 1` with a of int4 that is the result of the operator on int4 and int4.
    // Operators reached by conversion stay undetermined.
    auto name = operator_name(expr, "name");
    const json::Value* left_value = expr.find("lexpr");
    const json::Value* right_value = expr.find("rexpr");
    if (!name || right_value == nullptr) return Type{};
    Type left = left_value != nullptr ? type_of(*left_value, level, depth + 1) : Type::absent();
    Type right = type_of(*right_value, level, depth + 1);
    if (left.undetermined() || right.undetermined()) return Type{};
    std::uint32_t l = left.kind == Type::Kind::Absent ? 0 : left.oid, r = right.oid;
    // An untyped literal takes the other side's type, from left to right and then back. A prefix
    // operator's left stays 0.
    if (l == kUnknown && left.kind != Type::Kind::Absent) l = r;
    if (r == kUnknown) r = l;
    auto found = named_.find(name->name);
    // An operator of another schema may be declared with the same types and another result, so it
    // is not matched against pg_catalog's.
    if (found == named_.end() || name->elsewhere) return Type{};
    for (const SafeModeCatalogue::Operator* op : found->second)
      if (op->left == l && op->right == r && op->in_catalog) return Type::of(op->result);
    return Type{};
  }

  // ----- the walk -----

  bool stopped() {
    // A held refusal is also the signal to stop: the walk unwinds through these tests without a
    // separate flag.
    if (refusal_) return true;
    if (++seen_ % kStopEvery == 0) {
      // A reached stop is stored like a refusal, so run() returns it to the caller the same way
      // and the walk ends.
      if (auto stop = stop_.reached()) refusal_ = std::move(stop);
    }
    return refusal_.has_value();
  }

  // Goes through the tree in order and judges each node before what lies inside it. `level` is the
  // scope the operands resolve in, null outside any SELECT.
  void visit(const json::Value& value, const Level* level, int depth) {
    if (stopped()) return;
    if (depth > kTreeDepth) return nested_too_deeply();
    if (value.is_array()) {
      // A list is not a level of nesting of its own, so the depth stays the same for its items.
      for (const json::Value& item : value.as_array()) visit(item, level, depth);
      return;
    }
    if (!value.is_object()) return;
    for (const json::Member& member : value.as_object()) {
      // Text, numbers and flags hold no operators. Only objects and arrays are followed.
      if (!member.second.is_object()) {
        if (member.second.is_array()) visit(member.second, level, depth);
        continue;
      }
      const json::Object& node = member.second.as_object();
      if (member.first == "SelectStmt") {
        // A SELECT opens a scope of its own and its clauses do not all see the same names, so it
        // is not walked as an ordinary node.
        select(node, level, depth + 1);
        continue;
      }
      // Without a scope an empty level is used: columns are undetermined, while constants and
      // casts still have their types.
      if (level != nullptr) judge_node(member.first, node, *level, depth);
      else judge_node(member.first, node, Level{}, depth);
      visit(member.second, level, depth + 1);
    }
  }

  void nested_too_deeply() {
    // Refuses rather than stopping quietly, as the part not walked may hold a refused operator.
    // The location is -1 because no single place is at fault.
    refuse("Safe Mode does not run this statement: an operator it uses may be one that may change "
           "data or the server, and the statement is nested too deeply to tell which one the "
           "server picks.",
           -1);
  }

  void select(const json::Object& node, const Level* outer, int depth) {
    if (depth > kTreeDepth) return nested_too_deeply();
    // Worked out once for the whole SELECT and shared by its clauses.
    Level level = level_of(node, outer, depth);
    // For the parts that do not see the FROM items: set operation branches, WITH queries and
    // VALUES rows.
    Level with_only{{}, level.ctes, outer};
    for (const json::Member& member : node) {
      std::string_view key = member.first;
      if (key == "larg" || key == "rarg") {
        // The branches are SELECT nodes without the "SelectStmt" wrapper that visit() looks for,
        // so select() is called directly.
        if (member.second.is_object()) select(member.second.as_object(), &with_only, depth + 1);
      } else if (key == "withClause" || key == "valuesLists") {
        visit(member.second, &with_only, depth + 1);
      } else if (key == "fromClause" && member.second.is_array()) {
        // Grows entry by entry. Each one is walked before its own items are added, so a LATERAL
        // subquery sees what precedes it and not itself.
        Level before{{}, level.ctes, outer};
        for (const json::Value& entry : member.second.as_array()) {
          from_entry(entry, before, depth + 1);
          std::vector<Item> added;
          add_items(entry, before, added, depth);
          for (Item& item : added) before.items.push_back(std::move(item));
        }
      } else if (key == "sortClause" && member.second.is_array()) {
        // ORDER BY may name an output column, so the query's answer is needed besides its FROM
        // items.
        Item answer = outputs_of(node, outer, depth);
        for (const json::Value& entry : member.second.as_array()) {
          auto sort = wrapped(&entry);
          if (!sort || sort->first != "SortBy") {
            visit(entry, &level, depth + 1);
            continue;
          }
          sort_entry(*sort->second, level, answer, depth + 1);
          // sort_entry() judges only the operator of ORDER BY ... USING; operators inside the
          // sorted expression are found by this visit.
          if (const json::Value* value = sort->second->find("node")) visit(*value, &level, depth + 1);
        }
      } else {
        // The target list, WHERE, GROUP BY, HAVING and the rest see all the FROM items.
        visit(member.second, &level, depth + 1);
      }
    }
  }

  // What one FROM entry holds: subqueries, function arguments, join conditions.
  void from_entry(const json::Value& entry, const Level& before, int depth) {
    if (stopped()) return;
    auto node = wrapped(&entry);
    if (!node) return visit(entry, &before, depth);
    auto [kind, from] = *node;
    if (kind == "RangeSubselect") {
      const Level* sees = flag(*from, "lateral") ? &before : before.outer;
      if (const json::Value* subquery = from->find("subquery")) visit(*subquery, sees, depth + 1);
      return;
    }
    if (kind == "JoinExpr") {
      // What the ON condition sees: the items of this join's two sides. `sees` is wider, as it
      // also holds the entries before the join, which a LATERAL inside may use.
      Level inside{{}, before.ctes, before.outer};
      Level sees = before;
      std::vector<Item> left, right;
      if (const json::Value* arg = from->find("larg")) {
        from_entry(*arg, sees, depth + 1);
        add_items(*arg, sees, left, depth);
      }
      // Added between the two sides, so that the right one can refer to the left.
      sees.items.insert(sees.items.end(), left.begin(), left.end());
      if (const json::Value* arg = from->find("rarg")) {
        from_entry(*arg, sees, depth + 1);
        add_items(*arg, sees, right, depth);
      }
      inside.items = left;
      inside.items.insert(inside.items.end(), right.begin(), right.end());
      // USING and NATURAL write no operator in the tree, so visiting the nodes would not find the
      // comparison they imply.
      join_columns(*from, left, right);
      if (const json::Value* quals = from->find("quals")) visit(*quals, &inside, depth + 1);
      return;
    }
    // A function in FROM may use the items before it in its arguments, hence `before`.
    visit(entry, &before, depth);
  }

  // The = that JOIN ... USING and NATURAL JOIN compare the columns of each side with.
  void join_columns(const json::Object& join, const std::vector<Item>& left,
                    const std::vector<Item>& right) {
    const std::int64_t location = location_of(join);
    // Joins the types of every column of that name on one side. On a side that is itself a join,
    // the name may occur in several items.
    auto side_type = [](const std::vector<Item>& side, std::string_view name) {
      std::optional<Type> found;
      for (const Item& item : side) {
        for (const Column& column : item.columns)
          if (column.name == name) found = found ? common(*found, column.type) : column.type;
      }
      // Where an incomplete item holds the name too, the server refuses the join.
      return found ? *found : Type{};
    };
    if (const json::Array* using_names = array_field(join, "usingClause")) {
      for (const json::Value& raw : *using_names) {
        auto name = string_text(raw);
        if (!name) continue;
        // For `a JOIN b USING (id)` with id int4 in a and int8 in b, this judges = on int4 and
        // int8.
        judge("=", side_type(left, *name), side_type(right, *name), location);
      }
      return;
    }
    if (!flag(join, "isNatural")) return;
    auto complete = [](const std::vector<Item>& side) {
      return std::all_of(side.begin(), side.end(),
                         [](const Item& item) { return item.complete && item.names_certain; });
    };
    // With an unlisted column on either side the shared names are not known. Judging undetermined
    // operands refuses the join if any = is refused and passes it otherwise.
    if (!complete(left) || !complete(right)) return judge("=", Type{}, Type{}, location);
    // A NATURAL JOIN compares each pair of columns that share a name; no common name means no
    // comparison.
    for (const Item& item : left)
      for (const Column& column : item.columns)
        for (const Item& other : right)
          for (const Column& match : other.columns)
            if (match.name == column.name) judge("=", column.type, match.type, location);
  }

  // Concerns ORDER BY ... USING alone: without a written operator it returns. Sorting compares
  // values of one expression with each other, so both operands get the same type.
  void sort_entry(const json::Object& sort, const Level& level, const Item& answer, int depth) {
    auto name = operator_name(sort, "useOp");
    const json::Value* value = sort.find("node");
    if (!name || value == nullptr) return;
    Type type;
    // ORDER BY takes an output column's name before an input column's.
    auto ref = wrapped(value);
    const json::Array* fields = ref && ref->first == "ColumnRef" ? array_field(*ref->second, "fields")
                                                                 : nullptr;
    std::optional<std::string_view> single =
        fields != nullptr && fields->size() == 1 ? string_text((*fields)[0]) : std::nullopt;
    // Kept apart from `type`, because an output column may be found and still have an undetermined
    // type. Falling back to the input column would then give a type the server does not use.
    bool named = false;
    if (single) {
      for (const Column& column : answer.columns) {
        // Two output columns of one name keep a type only if they agree.
        if (column.name == *single) {
          type = named ? common(type, column.type) : column.type;
          named = true;
        }
      }
    }
    if (!named) type = type_of(*value, level, depth);
    judge(*name, type, type, location_of(sort));
  }

  // An operator-bearing node, judged with the level its operands resolve in.
  void judge_node(std::string_view kind, const json::Object& node, const Level& level,
                  int depth) {
    const std::int64_t location = location_of(node);
    // Reached for sorts that select() does not handle itself, such as one inside an aggregate
    // call. No output columns are in reach there, so an empty answer is passed and the name
    // resolves to an input column.
    if (kind == "SortBy") return sort_entry(node, level, Item{{}, {}, false}, depth);
    if (kind == "JoinExpr") {
      // A join outside a FROM list the walk follows (MERGE's source, and the like).
      if (node.contains("usingClause") || flag(node, "isNatural"))
        judge("=", Type{}, Type{}, location);
      return;
    }
    if (kind == "A_Expr") {
      std::string_view expr_kind = text_field(node, "kind").value_or("");
      const json::Value* left = node.find("lexpr");
      const json::Value* right = node.find("rexpr");
      // BETWEEN names no comparison in a form used here, so all four are judged against each
      // bound: `x BETWEEN 1 AND 5` makes eight checks. That covers the negated and the SYMMETRIC
      // forms as well, at the price of refusing somewhat more.
      if (expr_kind.starts_with("AEXPR_BETWEEN") || expr_kind.starts_with("AEXPR_NOT_BETWEEN")) {
        auto bounds = right != nullptr ? wrapped(right) : std::nullopt;
        const json::Array* items = bounds ? array_field(*bounds->second, "items") : nullptr;
        Type value = left != nullptr ? type_of(*left, level, depth) : Type{};
        for (std::string_view op : {"<", "<=", ">", ">="}) {
          if (items == nullptr) {
            judge(op, Type{}, Type{}, location);
            continue;
          }
          for (const json::Value& bound : *items) judge(op, value, type_of(bound, level, depth), location);
        }
        return;
      }
      auto name = operator_name(node, "name");
      // Tested before any type is worked out, since that can mean resolving whole subqueries.
      if (!name || !refused_names_.contains(name->name)) return;
      if (expr_kind == "AEXPR_IN") return in_list(*name, left, right, level, depth, location);
      // No left operand means a prefix operator, which is a known fact and differs from an
      // undetermined type.
      Type left_type = left != nullptr ? type_of(*left, level, depth) : Type::absent();
      // Rows are compared column by column with the same operator, so each pair is judged on its
      // own.
      if (left != nullptr && right != nullptr && is_row(*left) && is_row(*right))
        return row_pairs(*name, *left, *right, level, depth, location);
      Type right_type = right != nullptr ? type_of(*right, level, depth) : Type{};
      if (expr_kind == "AEXPR_OP_ANY" || expr_kind == "AEXPR_OP_ALL") {
        // The operator is applied to the elements, not to the array: `x = ANY(ids)` with ids of
        // int4[] is judged on int4. A known type that is no known array becomes undetermined. An
        // untyped literal stays as it is and later takes the left operand's type.
        if (right_type.known() && right_type.oid != kUnknown) {
          std::uint32_t element = array_element(right_type);
          right_type = element != 0 ? Type::of(element) : Type{};
        }
      }
      return judge(*name, left_type, right_type, location);
    }
    if (kind == "SubLink") {
      std::string_view link = text_field(node, "subLinkType").value_or("");
      if (link != "ANY_SUBLINK" && link != "ALL_SUBLINK" && link != "ROWCOMPARE_SUBLINK") return;
      // `x IN (SELECT ...)` carries no operator name and means =.
      OperatorName name = operator_name(node, "operName").value_or(OperatorName("="));
      if (!refused_names_.contains(name.name)) return;
      Item answer = outputs(node.find("subselect"), &level, depth + 1);
      // The left side as a list: one type for a plain expression, one per field for a row. The
      // i-th is compared with the subquery's i-th column.
      std::vector<Type> tests;
      if (const json::Value* test = node.find("testexpr")) {
        if (is_row(*test)) {
          for (const json::Value& arg : *array_field(*wrapped(test)->second, "args"))
            tests.push_back(type_of(arg, level, depth));
        } else {
          tests.push_back(type_of(*test, level, depth));
        }
      }
      // Without a one-to-one match the pairs are not known, so the use is judged as undetermined.
      if (!answer.complete || answer.columns.size() != tests.size())
        return judge(name, Type{}, Type{}, location);
      for (std::size_t i = 0; i < tests.size(); ++i)
        judge(name, tests[i], answer.columns[i].type, location);
      return;
    }
    // `CASE x WHEN v` compares x with each v by an = that is not in the tree. Without an argument
    // the WHENs are conditions of their own, and visit() reaches their operators.
    if (kind == "CaseExpr") {
      const json::Value* arg = node.find("arg");
      if (arg == nullptr || !refused_names_.contains("=")) return;
      Type subject = type_of(*arg, level, depth);
      // An untyped subject is made text before the comparisons, so it does not take the type of
      // each WHEN value in turn.
      if (subject.known() && subject.oid == kUnknown) subject = Type::of(kText);
      for (const json::Value& when : listed_or_none(array_field(node, "args"))) {
        auto clause = wrapped(&when);
        const json::Value* value = clause ? clause->second->find("expr") : nullptr;
        // A clause that cannot be read is judged as undetermined, not skipped.
        judge("=", subject, value != nullptr ? type_of(*value, level, depth) : Type{}, location);
      }
    }
  }

  // Also requires the field list, which lets callers dereference "args" after this test without
  // checking again.
  static bool is_row(const json::Value& value) {
    auto node = wrapped(&value);
    return node && node->first == "RowExpr" && array_field(*node->second, "args") != nullptr;
  }

  void row_pairs(const OperatorName& name, const json::Value& left, const json::Value& right,
                 const Level& level, int depth, std::int64_t location) {
    // Both sides must have passed is_row(), as the fields are dereferenced unchecked.
    const json::Array& l = *array_field(*wrapped(&left)->second, "args");
    const json::Array& r = *array_field(*wrapped(&right)->second, "args");
    if (l.size() != r.size()) return judge(name, Type{}, Type{}, location);
    // (a, b) = (c, d) is judged as a with c and b with d. Later pairs cost little once one is
    // refused, as judge() returns at once.
    for (std::size_t i = 0; i < l.size(); ++i)
      judge(name, type_of(l[i], level, depth), type_of(r[i], level, depth), location);
  }

  // x IN (a, b, ...): the server compares x with the list's common type, one of the types
  // present, or with each item of its own where that fails.
  void in_list(const OperatorName& name, const json::Value* left, const json::Value* right,
               const Level& level, int depth, std::int64_t location) {
    // Tries to show that all the items share the subject's type, which needs one check. Otherwise
    // it judges the subject against each type present, which covers both ways the server may go.
    auto list = right != nullptr ? wrapped(right) : std::nullopt;
    const json::Array* items = list ? array_field(*list->second, "items") : nullptr;
    if (left == nullptr || items == nullptr) return judge(name, Type{}, Type{}, location);
    // With a row on the left each item has to be a row as well, and is compared field by field.
    if (is_row(*left)) {
      for (const json::Value& item : *items) {
        if (!is_row(item)) return judge(name, Type{}, Type{}, location);
        row_pairs(name, *left, item, level, depth, location);
      }
      return;
    }
    Type subject = type_of(*left, level, depth);
    // Holds the subject's own type too, since the common type of the list may turn out to be just
    // that.
    std::vector<Type> types{subject};
    bool uniform = true;
    for (const json::Value& item : *items) {
      Type type = type_of(item, level, depth);
      // One item of undetermined type settles the use: any refused operator of the name is then
      // reason to refuse.
      if (type.undetermined()) return judge(name, subject, type, location);
      // An untyped literal adapts and does not spoil uniformity. With x of int4, `x IN (1, '2')`
      // is uniform and judged once on int4 and int4; `x IN (1, 3000000000)` holds an int8 and is
      // judged per type.
      if (!(type.known() && type.oid == kUnknown) && !type.same(subject)) uniform = false;
      types.push_back(type);
    }
    if (uniform) {
      // If the subject and all the items are untyped literals, they are compared as text.
      Type one = subject.known() && subject.oid == kUnknown ? Type::of(kText) : subject;
      return judge(name, one, one, location);
    }
    for (const Type& type : types) judge(name, subject, type, location);
  }

  // References, not copies: the caller keeps all three alive until run() has returned.
  const SafeModeStatement& statement_;
  const SafeModeCatalogue& catalogue_;
  const SafeModeStop& stop_;
  // Compares with std::less<>, as does `named_`, so that a string_view can be looked up without
  // building a string.
  std::set<std::string, std::less<>> refused_names_;
  std::map<std::string, std::vector<const SafeModeCatalogue::Operator*>, std::less<>> named_;
  // Holds either a refused use or the error of a reached stop. Once set it is not replaced.
  std::optional<SqlError> refusal_;
  // Counts the calls of stopped(), for the poll made once every kStopEvery.
  std::size_t seen_ = 0;
};

}  // namespace

// Checks one statement from start to end with a check object of its own, so calls share no state.
// Nullopt means no use was refused; an error is either a refusal or the stop having been reached
// during the walk.
std::optional<SqlError> refused_operator_use(const SafeModeStatement& statement,
                                             const SafeModeCatalogue& catalogue,
                                             const SafeModeStop& stop) {
  return OperatorCheck(statement, catalogue, stop).run();
}

}  // namespace tavolk::postgres
