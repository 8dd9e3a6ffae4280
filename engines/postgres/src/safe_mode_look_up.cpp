// Safe Mode's catalogue read: one query per run, inside the run's own read-only transaction,
// for the names the statement uses, so that the check and the statement see one catalogue.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "safe_mode.hpp"

namespace tavolk::postgres {

// From each object the statement names (the functions of a called name and the types of that
// name, the relations and types as written, resolved by to_regclass and to_regtype with the
// statement's own search path, the types given to a conversion by oid, the operators of a
// name), `reach` walks to a fixpoint over what the server runs without the statement naming it:
// - pg_depend from the object to what it references (a function's argument defaults, argument
//   and result types and SQL-standard body; a domain's base, an array's element, a type's I/O
//   functions; a constraint's, a rule's, a policy's, a default's, a cast's functions, types and
//   relations; a column's type), which records everything but the server's own pinned objects;
// - the stored trees of the same (argument defaults, SQL-standard bodies, checks, rules,
//   defaults, policies, index and statistics expressions, a domain's default), read for the
//   ids of the functions and operators they call, which finds the pinned ones too
//   (pg_terminate_backend in a default);
// - from a relation: its rules (a view's query; not a materialized view's), row security
//   policies, column defaults, check constraints, indexes, extended statistics and the
//   children and partitions that reading it reads; from a type: its domain checks, a row
//   type's columns, a range's subtype and functions, the casts from and to it, and the
//   operators and support functions of its operator classes; from an operator its function
//   and estimators; from an aggregate its support functions;
// - from a function of the user's in SQL or PL/pgSQL not marked volatile, whatever its body
//   (its text, comments and strings included) names: a word as the server's lexer reads names
//   (a character beyond ASCII belongs to the word; cast to name, which cuts it as the server
//   cuts identifiers) matched against the names of functions, relations and types, a name
//   that needs quotes found as it is written ("" for each "), and the name of an operator
//   whose function may be refused found anywhere (an operator needs no spaces around it).
// An index, default, check constraint or statistics expression of a table counts only with
// the functions not marked volatile: the planner computes such a call with constant
// arguments itself while it plans a statement on the table, before the executor's read-only
// check, and leaves a volatile one to the executor (so a serial column's nextval does not
// count). Nothing of the server's own (oids below 16384) and no relation of an extension is
// walked further: their monitoring views call volatile functions that only read.
// `bad` is what the walk reached that may not run: a function refused by name ($7), one marked
// volatile other than the harmless ones of pg_catalog ($6), a function of the user's in a
// language whose body cannot be read, or whose body runs a statement built as text (EXECUTE)
// or names something as U&"...", and a foreign table running a program. One row per name used
// comes back for what it reaches first (the object itself before what it reaches).
// The operators of the statement's names, the columns of its relations, the types it writes,
// the overloads of a called name, facts about those types and the implicit casts into
// them come back only when an operator of one of its names is refused: they serve to tell
// which operator the server picks (and are not even asked for by a statement without operators).
// Every operator, type and function is schema-qualified: the statement's search path is the
// console user's, which may put other schemas before pg_catalog.
namespace {

// The walk and the verdicts of what it reached.
constexpr std::string_view kWalk = R"sql(WITH RECURSIVE
k AS MATERIALIZED (SELECT 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid AS proc,
  'pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid AS type,
  'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid AS class,
  'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid AS operator,
  'pg_catalog.pg_constraint'::pg_catalog.regclass::pg_catalog.oid AS constraint_,
  'pg_catalog.pg_rewrite'::pg_catalog.regclass::pg_catalog.oid AS rewrite,
  'pg_catalog.pg_attrdef'::pg_catalog.regclass::pg_catalog.oid AS attrdef,
  'pg_catalog.pg_policy'::pg_catalog.regclass::pg_catalog.oid AS policy,
  'pg_catalog.pg_statistic_ext'::pg_catalog.regclass::pg_catalog.oid AS statistic,
  'pg_catalog.pg_cast'::pg_catalog.regclass::pg_catalog.oid AS cast_,
  'pg_catalog'::pg_catalog.regnamespace::pg_catalog.oid AS catalog,
  16384::pg_catalog.oid AS first_user_oid,
  '(?:[a-z_]|[^\x01-\x7f])(?:[a-z0-9_$]|[^\x01-\x7f])*'::pg_catalog.text AS word),
seed(id, kind, key, classid, objid) AS MATERIALIZED (
  SELECT pg_catalog.row_number() OVER (), s.* FROM k, LATERAL (
    SELECT 'f'::pg_catalog.text, p.proname::pg_catalog.text, k.proc, p.oid
    FROM pg_catalog.pg_proc p WHERE p.proname OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.name[])
    UNION ALL
    SELECT 'F', t.typname::pg_catalog.text, k.type, t.oid
    FROM pg_catalog.pg_type t WHERE t.typname OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.name[])
    UNION ALL
    SELECT 'r', w.n, k.class, pg_catalog.to_regclass(w.n)::pg_catalog.oid
    FROM pg_catalog.unnest($2::pg_catalog.text[]) w(n)
    WHERE pg_catalog.to_regclass(w.n) IS NOT NULL
    UNION ALL
    SELECT 'y', w.n, k.type, pg_catalog.to_regtype(w.n)::pg_catalog.oid
    FROM pg_catalog.unnest($3::pg_catalog.text[]) w(n)
    WHERE pg_catalog.to_regtype(w.n) IS NOT NULL
    UNION ALL
    SELECT 'k', t.oid::pg_catalog.text, k.type, t.oid
    FROM pg_catalog.pg_type t WHERE t.oid OPERATOR(pg_catalog.=) ANY ($4::pg_catalog.oid[])
    UNION ALL
    SELECT 'o', o.oid::pg_catalog.text, k.operator, o.oid
    FROM pg_catalog.pg_operator o
    WHERE o.oprname OPERATOR(pg_catalog.=) ANY ($5::pg_catalog.name[])) s(kind, key, classid, objid)),
suspect AS MATERIALIZED (
  SELECT o.oid, o.oprname::pg_catalog.text AS name
  FROM pg_catalog.pg_operator o
  JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) o.oprcode
  JOIN pg_catalog.pg_language l ON l.oid OPERATOR(pg_catalog.=) p.prolang
  WHERE p.provolatile OPERATOR(pg_catalog.=) 'v'
    OR l.lanname OPERATOR(pg_catalog.<>) ALL ('{c,internal}'::pg_catalog.name[])
    OR p.proname OPERATOR(pg_catalog.=) ANY ($7::pg_catalog.name[])),
quoted AS MATERIALIZED (
  SELECT n.classid, n.oid, '"' OPERATOR(pg_catalog.||)
    pg_catalog.lower(pg_catalog.replace(n.name, '"', '""')) OPERATOR(pg_catalog.||) '"' AS name
  FROM k, LATERAL (SELECT k.proc, oid, proname::pg_catalog.text FROM pg_catalog.pg_proc
    UNION ALL SELECT k.class, oid, relname::pg_catalog.text FROM pg_catalog.pg_class
    UNION ALL SELECT k.type, oid, typname::pg_catalog.text FROM pg_catalog.pg_type)
    n(classid, oid, name)
  WHERE n.name OPERATOR(pg_catalog.!~)
    '^(?:[a-z_]|[^\x01-\x7f])(?:[a-z0-9_$]|[^\x01-\x7f])*$'),
reach(seed, classid, objid, planned) AS (
  SELECT id, classid, objid, false FROM seed
  UNION
  SELECT r.seed, e.classid, e.objid, e.planned
  FROM reach r CROSS JOIN k CROSS JOIN LATERAL (
    SELECT d.refclassid, d.refobjid, false FROM pg_catalog.pg_depend d
    WHERE d.classid OPERATOR(pg_catalog.=) r.classid AND d.objid OPERATOR(pg_catalog.=) r.objid
      AND d.deptype OPERATOR(pg_catalog.=) ANY ('{n,a,i}'::pg_catalog."char"[])
      AND d.refclassid OPERATOR(pg_catalog.=) ANY (ARRAY[k.proc, k.type, k.class, k.operator])
      AND NOT (r.classid OPERATOR(pg_catalog.=) k.type
        AND d.refclassid OPERATOR(pg_catalog.=) k.class)
    UNION ALL
    SELECT k.rewrite, w.oid, false FROM pg_catalog.pg_rewrite w
    JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) w.ev_class
    WHERE r.classid OPERATOR(pg_catalog.=) k.class AND w.ev_class OPERATOR(pg_catalog.=) r.objid
      AND c.relkind OPERATOR(pg_catalog.<>) 'm'
    UNION ALL
    SELECT k.attrdef, a.oid, true FROM pg_catalog.pg_attrdef a
    WHERE r.classid OPERATOR(pg_catalog.=) k.class AND a.adrelid OPERATOR(pg_catalog.=) r.objid
    UNION ALL
    SELECT k.constraint_, c.oid, true FROM pg_catalog.pg_constraint c
    WHERE r.classid OPERATOR(pg_catalog.=) k.class AND c.conrelid OPERATOR(pg_catalog.=) r.objid
      AND c.contype OPERATOR(pg_catalog.=) 'c'
    UNION ALL
    SELECT k.constraint_, c.oid, false FROM pg_catalog.pg_constraint c
    WHERE r.classid OPERATOR(pg_catalog.=) k.type AND c.contypid OPERATOR(pg_catalog.=) r.objid
    UNION ALL
    SELECT k.policy, p.oid, false FROM pg_catalog.pg_policy p
    WHERE r.classid OPERATOR(pg_catalog.=) k.class AND p.polrelid OPERATOR(pg_catalog.=) r.objid
    UNION ALL
    SELECT k.statistic, s.oid, true FROM pg_catalog.pg_statistic_ext s
    WHERE r.classid OPERATOR(pg_catalog.=) k.class AND s.stxrelid OPERATOR(pg_catalog.=) r.objid
    UNION ALL
    SELECT k.class, i.indexrelid, true FROM pg_catalog.pg_index i
    WHERE r.classid OPERATOR(pg_catalog.=) k.class AND i.indrelid OPERATOR(pg_catalog.=) r.objid
    UNION ALL
    SELECT k.class, h.inhrelid, false FROM pg_catalog.pg_inherits h
    WHERE r.classid OPERATOR(pg_catalog.=) k.class AND h.inhparent OPERATOR(pg_catalog.=) r.objid
    UNION ALL
    SELECT k.type, a.atttypid, false FROM pg_catalog.pg_type t
    JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) t.typrelid
    WHERE r.classid OPERATOR(pg_catalog.=) k.type AND t.oid OPERATOR(pg_catalog.=) r.objid
      AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped
    UNION ALL
    SELECT v.classid, v.oid, false FROM pg_catalog.pg_range g CROSS JOIN LATERAL (VALUES
      (k.type, g.rngtypid), (k.type, g.rngsubtype), (k.proc, g.rngcanonical::pg_catalog.oid),
      (k.proc, g.rngsubdiff::pg_catalog.oid)) v(classid, oid)
    WHERE r.classid OPERATOR(pg_catalog.=) k.type
      AND r.objid OPERATOR(pg_catalog.=) ANY (ARRAY[g.rngtypid, g.rngmultitypid])
      AND v.oid OPERATOR(pg_catalog.<>) 0
    UNION ALL
    SELECT k.cast_, c.oid, false FROM pg_catalog.pg_cast c
    WHERE r.classid OPERATOR(pg_catalog.=) k.type
      AND r.objid OPERATOR(pg_catalog.=) ANY (ARRAY[c.castsource, c.casttarget])
    UNION ALL
    SELECT k.proc, c.castfunc, false FROM pg_catalog.pg_cast c
    WHERE r.classid OPERATOR(pg_catalog.=) k.cast_ AND c.oid OPERATOR(pg_catalog.=) r.objid
      AND c.castfunc OPERATOR(pg_catalog.<>) 0
    UNION ALL
    SELECT m.classid, m.oid, false FROM pg_catalog.pg_opclass c CROSS JOIN LATERAL (
      SELECT k.operator, o.amopopr FROM pg_catalog.pg_amop o
      WHERE o.amopfamily OPERATOR(pg_catalog.=) c.opcfamily
      UNION ALL
      SELECT k.proc, p.amproc::pg_catalog.oid FROM pg_catalog.pg_amproc p
      WHERE p.amprocfamily OPERATOR(pg_catalog.=) c.opcfamily) m(classid, oid)
    WHERE r.classid OPERATOR(pg_catalog.=) k.type AND c.opcintype OPERATOR(pg_catalog.=) r.objid
    UNION ALL
    SELECT k.proc, v.oid, false FROM pg_catalog.pg_operator o CROSS JOIN LATERAL (VALUES
      (o.oprcode::pg_catalog.oid), (o.oprrest::pg_catalog.oid), (o.oprjoin::pg_catalog.oid)) v(oid)
    WHERE r.classid OPERATOR(pg_catalog.=) k.operator AND o.oid OPERATOR(pg_catalog.=) r.objid
      AND v.oid OPERATOR(pg_catalog.<>) 0
    UNION ALL
    SELECT k.proc, v.oid, false FROM pg_catalog.pg_aggregate a CROSS JOIN LATERAL (VALUES
      (a.aggtransfn::pg_catalog.oid), (a.aggfinalfn::pg_catalog.oid),
      (a.aggcombinefn::pg_catalog.oid), (a.aggserialfn::pg_catalog.oid),
      (a.aggdeserialfn::pg_catalog.oid), (a.aggmtransfn::pg_catalog.oid),
      (a.aggminvtransfn::pg_catalog.oid), (a.aggmfinalfn::pg_catalog.oid)) v(oid)
    WHERE r.classid OPERATOR(pg_catalog.=) k.proc AND a.aggfnoid OPERATOR(pg_catalog.=) r.objid
      AND v.oid OPERATOR(pg_catalog.<>) 0
    UNION ALL
    SELECT CASE WHEN m.f[1] OPERATOR(pg_catalog.=) 'opno' THEN k.operator ELSE k.proc END,
      m.f[2]::pg_catalog.oid, false
    FROM (SELECT CASE
        WHEN r.classid OPERATOR(pg_catalog.=) k.proc THEN (
          SELECT pg_catalog.concat_ws(' ', p.proargdefaults, p.prosqlbody) FROM pg_catalog.pg_proc p
          WHERE p.oid OPERATOR(pg_catalog.=) r.objid)
        WHEN r.classid OPERATOR(pg_catalog.=) k.constraint_ THEN (
          SELECT c.conbin::pg_catalog.text FROM pg_catalog.pg_constraint c
          WHERE c.oid OPERATOR(pg_catalog.=) r.objid)
        WHEN r.classid OPERATOR(pg_catalog.=) k.rewrite THEN (
          SELECT pg_catalog.concat_ws(' ', w.ev_action, w.ev_qual) FROM pg_catalog.pg_rewrite w
          WHERE w.oid OPERATOR(pg_catalog.=) r.objid)
        WHEN r.classid OPERATOR(pg_catalog.=) k.attrdef THEN (
          SELECT a.adbin::pg_catalog.text FROM pg_catalog.pg_attrdef a
          WHERE a.oid OPERATOR(pg_catalog.=) r.objid)
        WHEN r.classid OPERATOR(pg_catalog.=) k.policy THEN (
          SELECT pg_catalog.concat_ws(' ', p.polqual, p.polwithcheck) FROM pg_catalog.pg_policy p
          WHERE p.oid OPERATOR(pg_catalog.=) r.objid)
        WHEN r.classid OPERATOR(pg_catalog.=) k.statistic THEN (
          SELECT s.stxexprs::pg_catalog.text FROM pg_catalog.pg_statistic_ext s
          WHERE s.oid OPERATOR(pg_catalog.=) r.objid)
        WHEN r.classid OPERATOR(pg_catalog.=) k.class THEN (
          SELECT pg_catalog.concat_ws(' ', i.indexprs, i.indpred) FROM pg_catalog.pg_index i
          WHERE i.indexrelid OPERATOR(pg_catalog.=) r.objid)
        WHEN r.classid OPERATOR(pg_catalog.=) k.type THEN (
          SELECT t.typdefaultbin::pg_catalog.text FROM pg_catalog.pg_type t
          WHERE t.oid OPERATOR(pg_catalog.=) r.objid)
      END) tree(t)
    CROSS JOIN LATERAL pg_catalog.regexp_matches(tree.t,
      ':(funcid|opfuncid|hashfuncid|negfuncid|aggfnoid|winfnoid|opno) ([0-9]+)', 'g') m(f)
    WHERE tree.t IS NOT NULL
    UNION ALL
    SELECT n.classid, n.oid, false FROM pg_catalog.pg_proc p
    JOIN pg_catalog.pg_language l ON l.oid OPERATOR(pg_catalog.=) p.prolang
    CROSS JOIN LATERAL (SELECT pg_catalog.lower(p.prosrc) AS body) b
    CROSS JOIN LATERAL (
      SELECT x.classid, x.oid FROM (SELECT DISTINCT m.f[1]::pg_catalog.name AS word
        FROM pg_catalog.regexp_matches(b.body, k.word, 'g') m(f)) w
      CROSS JOIN LATERAL (
        SELECT k.proc, q.oid FROM pg_catalog.pg_proc q
        WHERE q.proname OPERATOR(pg_catalog.=) w.word
        UNION ALL
        SELECT k.class, c.oid FROM pg_catalog.pg_class c
        WHERE c.relname OPERATOR(pg_catalog.=) w.word
        UNION ALL
        SELECT k.type, t.oid FROM pg_catalog.pg_type t
        WHERE t.typname OPERATOR(pg_catalog.=) w.word) x(classid, oid)
      UNION ALL
      SELECT q.classid, q.oid FROM quoted q
      WHERE pg_catalog.strpos(b.body, '"') OPERATOR(pg_catalog.>) 0
        AND pg_catalog.strpos(b.body, q.name) OPERATOR(pg_catalog.>) 0
      UNION ALL
      SELECT k.operator, s.oid FROM suspect s
      WHERE pg_catalog.strpos(b.body, s.name) OPERATOR(pg_catalog.>) 0) n(classid, oid)
    WHERE r.classid OPERATOR(pg_catalog.=) k.proc AND p.oid OPERATOR(pg_catalog.=) r.objid
      AND l.lanname OPERATOR(pg_catalog.=) ANY ('{sql,plpgsql}'::pg_catalog.name[])
      AND p.provolatile OPERATOR(pg_catalog.<>) 'v') e(classid, objid, planned)
  WHERE r.objid OPERATOR(pg_catalog.>=) k.first_user_oid
    AND NOT (r.planned AND EXISTS (SELECT FROM pg_catalog.pg_proc p
      WHERE p.provolatile OPERATOR(pg_catalog.=) 'v'
        AND ((e.classid OPERATOR(pg_catalog.=) k.proc AND p.oid OPERATOR(pg_catalog.=) e.objid)
          OR (e.classid OPERATOR(pg_catalog.=) k.operator
            AND p.oid OPERATOR(pg_catalog.=) (SELECT o.oprcode FROM pg_catalog.pg_operator o
              WHERE o.oid OPERATOR(pg_catalog.=) e.objid)))))
    AND NOT (r.classid OPERATOR(pg_catalog.=) k.class AND EXISTS (SELECT FROM pg_catalog.pg_depend x
      WHERE x.classid OPERATOR(pg_catalog.=) k.class AND x.objid OPERATOR(pg_catalog.=) r.objid
        AND x.deptype OPERATOR(pg_catalog.=) 'e'))),
bad(seed, classid, objid, reason, reached) AS (
  SELECT r.seed, r.classid, r.objid, b.reason, b.reached FROM reach r CROSS JOIN k
  CROSS JOIN LATERAL (
    SELECT CASE
        WHEN p.proname OPERATOR(pg_catalog.=) ANY ($7::pg_catalog.name[]) THEN 'n'
        WHEN p.provolatile OPERATOR(pg_catalog.=) 'v'
          AND NOT (p.pronamespace OPERATOR(pg_catalog.=) k.catalog
            AND p.proname OPERATOR(pg_catalog.=) ANY ($6::pg_catalog.name[])) THEN 'v'
        WHEN p.oid OPERATOR(pg_catalog.<) k.first_user_oid THEN NULL
        WHEN l.lanname OPERATOR(pg_catalog.<>) ALL ('{sql,plpgsql,c,internal}'::pg_catalog.name[])
          THEN 'l'
        WHEN l.lanname OPERATOR(pg_catalog.=) ANY ('{sql,plpgsql}'::pg_catalog.name[])
          AND (pg_catalog.strpos(pg_catalog.lower(p.prosrc), 'u&"') OPERATOR(pg_catalog.>) 0
            OR EXISTS (SELECT FROM pg_catalog.regexp_matches(pg_catalog.lower(p.prosrc), k.word,
              'g') m(f) WHERE m.f[1] OPERATOR(pg_catalog.=) 'execute')) THEN 'x'
      END, p.proname::pg_catalog.text
    FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_language l ON l.oid OPERATOR(pg_catalog.=) p.prolang
    WHERE r.classid OPERATOR(pg_catalog.=) k.proc AND p.oid OPERATOR(pg_catalog.=) r.objid
    UNION ALL
    SELECT 'p', c.relname::pg_catalog.text FROM pg_catalog.pg_foreign_table f
    JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) f.ftrelid
    WHERE r.classid OPERATOR(pg_catalog.=) k.class AND f.ftrelid OPERATOR(pg_catalog.=) r.objid
      AND EXISTS (SELECT FROM pg_catalog.unnest(f.ftoptions) o(o)
        WHERE o.o OPERATOR(pg_catalog.~~) 'program=%')) b(reason, reached)
  WHERE b.reason IS NOT NULL),
verdict AS (
  SELECT DISTINCT ON (s.id) s.id, s.kind, s.key, s.classid, s.objid, b.reason, b.reached,
    b.classid OPERATOR(pg_catalog.=) s.classid AND b.objid OPERATOR(pg_catalog.=) s.objid AS itself
  FROM seed s JOIN bad b ON b.seed OPERATOR(pg_catalog.=) s.id
  ORDER BY s.id, 8 DESC, b.reason, b.reached))sql";

// What tells which operator the server picks.
constexpr std::string_view kOperandFacts = R"sql(,
named_operator AS (
  SELECT o.oid, o.oprname, o.oprleft, o.oprright, o.oprresult, v.reason, v.reached,
    o.oprnamespace OPERATOR(pg_catalog.=) k.catalog AS in_catalog
  FROM seed s CROSS JOIN k JOIN pg_catalog.pg_operator o ON o.oid OPERATOR(pg_catalog.=) s.objid
  LEFT JOIN verdict v ON v.id OPERATOR(pg_catalog.=) s.id
  WHERE s.kind OPERATOR(pg_catalog.=) 'o'
    AND EXISTS (SELECT FROM verdict w WHERE w.kind OPERATOR(pg_catalog.=) 'o')),
column_ AS (
  SELECT s.key, a.attname, a.atttypid, a.attnum FROM seed s
  JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) s.objid
  WHERE s.kind OPERATOR(pg_catalog.=) 'r' AND a.attnum OPERATOR(pg_catalog.>) 0
    AND NOT a.attisdropped AND EXISTS (SELECT FROM named_operator)),
overload AS (
  SELECT p.proname::pg_catalog.text AS name, p.prorettype AS type, p.proargtypes, p.pronargs,
    p.pronargdefaults, p.provariadic
  FROM pg_catalog.pg_proc p
  WHERE p.proname OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.name[])
    AND p.prokind OPERATOR(pg_catalog.<>) 'p' AND EXISTS (SELECT FROM named_operator)),
fact(oid) AS (
  SELECT u.oid FROM (
    SELECT atttypid FROM column_
    UNION ALL
    SELECT objid FROM seed WHERE kind OPERATOR(pg_catalog.=) ANY ('{y,k}'::pg_catalog.text[])
      AND EXISTS (SELECT FROM named_operator)
    UNION ALL
    SELECT pg_catalog.unnest(ARRAY[type, provariadic]
      OPERATOR(pg_catalog.||) proargtypes::pg_catalog.oid[]) FROM overload
    UNION ALL
    SELECT pg_catalog.unnest(ARRAY[oprleft, oprright, oprresult]) FROM named_operator) u(oid)
  UNION
  SELECT n.oid FROM fact f JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) f.oid
  CROSS JOIN LATERAL (VALUES (t.typbasetype), (t.typelem), (t.typarray)) n(oid)
  WHERE n.oid OPERATOR(pg_catalog.<>) 0))sql";

constexpr std::string_view kVerdictRows = R"sql(
SELECT v.kind, v.key,
  CASE WHEN v.kind OPERATOR(pg_catalog.=) 'k' THEN pg_catalog.format_type(v.objid, NULL) END,
  v.objid, NULL::pg_catalog.oid, NULL::pg_catalog.oid, NULL::pg_catalog.oid, v.reason, v.reached,
  v.itself, v.classid OPERATOR(pg_catalog.=) k.proc
    AND v.objid OPERATOR(pg_catalog.>=) k.first_user_oid
    AND (SELECT p.provolatile OPERATOR(pg_catalog.<>) 'v' FROM pg_catalog.pg_proc p
      WHERE p.oid OPERATOR(pg_catalog.=) v.objid)
FROM verdict v CROSS JOIN k WHERE v.kind OPERATOR(pg_catalog.<>) 'o')sql";

constexpr std::string_view kOperandFactRows = R"sql(
UNION ALL
SELECT 'o', oprname::pg_catalog.text, NULL, oid, oprleft, oprright, oprresult, reason, reached,
  in_catalog, NULL
FROM named_operator
UNION ALL
SELECT 'c', key, attname::pg_catalog.text, atttypid, attnum::pg_catalog.int4::pg_catalog.oid,
  NULL, NULL, NULL, NULL, NULL, NULL
FROM column_
UNION ALL
SELECT 'Y', key, NULL, objid, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM seed
WHERE kind OPERATOR(pg_catalog.=) 'y' AND EXISTS (SELECT FROM named_operator)
UNION ALL
SELECT 'g', name, proargtypes::pg_catalog.text, type, pronargs::pg_catalog.int4::pg_catalog.oid,
  pronargdefaults::pg_catalog.int4::pg_catalog.oid, provariadic, NULL, NULL, NULL, NULL
FROM overload
UNION ALL
SELECT 't', NULL, pg_catalog.format_type(t.oid, NULL), t.oid, t.typbasetype,
  CASE WHEN t.typsubscript OPERATOR(pg_catalog.=)
    'pg_catalog.array_subscript_handler'::pg_catalog.regproc THEN t.typelem
    ELSE 0::pg_catalog.oid END,
  t.typarray, t.typtype::pg_catalog.text, NULL, NULL, NULL
FROM (SELECT DISTINCT oid FROM fact) f JOIN pg_catalog.pg_type t
  ON t.oid OPERATOR(pg_catalog.=) f.oid
UNION ALL
SELECT 'i', NULL, NULL, c.castsource, c.casttarget, NULL, NULL, NULL, NULL, NULL, NULL
FROM pg_catalog.pg_cast c JOIN (SELECT DISTINCT oid FROM fact) f
  ON f.oid OPERATOR(pg_catalog.=) c.casttarget
WHERE c.castcontext OPERATOR(pg_catalog.=) 'i')sql";

// A text array literal of `names`, each element quoted: a name may hold anything.
std::string array_literal(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string literal = "{";
  for (std::string_view name : names) {
    if (literal.size() > 1) literal += ',';
    literal += '"';
    for (char c : name) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  return literal + "}";
}

std::string keys_of(const std::vector<SafeModeUse>& uses) {
  std::vector<std::string_view> keys;
  keys.reserve(uses.size());
  for (const SafeModeUse& use : uses) keys.push_back(use.key);
  return array_literal(std::move(keys));
}

// The plan of the look-up costs enough for JIT, which would take most of a second to compile
// what runs in a few milliseconds; the setting goes back for the statement.
constexpr std::string_view kWithoutJit = "SET LOCAL jit = off";
constexpr std::string_view kJitBack = "RESET jit";

constexpr std::string_view kUnread =
    "Safe Mode could not look the statement's names up in the server's catalogue: ";

SqlError look_up_failure(const ClientError& error) {
  SqlError failure = postgres_sql_error(error);
  if (failure.code == kQueryCanceledCode) {
    failure.message = "The run was cancelled while Safe Mode looked the statement's names up; "
                      "nothing ran.";
  } else {
    failure.message = std::string(kUnread) + failure.message;
  }
  failure.position.reset();
  return failure;
}

// Keeps the first reason met for a name, or one that is the name's own object.
void keep(std::map<std::string, SafeModeReach, std::less<>>& verdicts, std::string key,
          SafeModeReach reach) {
  auto [at, added] = verdicts.try_emplace(std::move(key), reach);
  if (!added && reach.itself && !at->second.itself) at->second = std::move(reach);
}

}  // namespace

std::string safe_mode_look_up_query(const SafeModeStatement& statement) {
  std::string query(kWalk);
  // Planning what tells operators apart takes about as long again as the walk's: a statement
  // without operators goes without.
  if (!statement.operators.empty()) query += kOperandFacts;
  query += kVerdictRows;
  if (!statement.operators.empty()) query += kOperandFactRows;
  return query;
}

std::vector<std::optional<std::string>> safe_mode_look_up_parameters(
    const SafeModeStatement& statement) {
  std::vector<std::string_view> harmless(kHarmlessVolatileFunctions.begin(),
                                         kHarmlessVolatileFunctions.end());
  return {keys_of(statement.functions), keys_of(statement.relations), keys_of(statement.types),
          keys_of(statement.type_oids), keys_of(statement.operators),
          array_literal(std::move(harmless)), array_literal(safe_mode_refused_names())};
}

Expected<SafeModeCatalogue, SqlError> safe_mode_look_up(PgClient& client,
                                                         const SafeModeStatement& statement) {
  // A statement that names nothing (SELECT 1, SHOW work_mem) has nothing to look up.
  if (statement.functions.empty() && statement.relations.empty() && statement.types.empty() &&
      statement.type_oids.empty() && statement.operators.empty())
    return SafeModeCatalogue{};
  if (auto off = client.batch(kWithoutJit); !off) return fail(look_up_failure(off.error()));
  auto rows =
      client.query(safe_mode_look_up_query(statement), safe_mode_look_up_parameters(statement));
  if (!rows) return fail(look_up_failure(rows.error()));
  if (auto back = client.batch(kJitBack); !back) return fail(look_up_failure(back.error()));

  SafeModeCatalogue catalogue;
  // Each relation's columns with their attribute numbers, which give their order.
  std::map<std::string, std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>>>
      numbered;
  auto unreadable = [] {
    return SqlError{std::string(kUnread) + "its answer had an unexpected shape", std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt};
  };
  for (int row = 0; row < rows->size(); ++row) {
    auto kind = rows->text(row, 0);
    if (!kind || kind->size() != 1) return fail(unreadable());
    auto text_at = [&](int column) {
      auto text = rows->optional_text(row, column);
      return text && *text ? **text : std::string();
    };
    auto oid_at = [&](int column) -> std::uint32_t {
      if (rows->is_null(row, column)) return 0;
      auto oid = rows->oid(row, column);
      return oid ? *oid : 0;
    };
    auto flag_at = [&](int column) {
      if (rows->is_null(row, column)) return false;
      auto value = rows->boolean(row, column);
      return value && *value;
    };
    auto reach = [&]() -> std::optional<SafeModeReach> {
      std::string reason = text_at(7);
      if (reason.size() != 1) return std::nullopt;
      return SafeModeReach{static_cast<SafeModeReach::Reason>(reason[0]), text_at(8), flag_at(9),
                           flag_at(10), text_at(2)};
    };
    const char which = (*kind)[0];
    switch (which) {
      case 'f':
      case 'F':
      case 'r':
      case 'y':
      case 'k': {
        auto found = reach();
        if (!found) return fail(unreadable());
        auto& verdicts = which == 'f'   ? catalogue.functions
                         : which == 'F' ? catalogue.casts
                         : which == 'r' ? catalogue.relations
                         : which == 'y' ? catalogue.types
                                        : catalogue.type_oids;
        keep(verdicts, text_at(1), std::move(*found));
        break;
      }
      case 'o':
        catalogue.operators.push_back({text_at(1), oid_at(3), oid_at(4), oid_at(5), oid_at(6),
                                       flag_at(9), reach()});
        break;
      case 'c': numbered[text_at(1)].emplace_back(oid_at(4), text_at(2), oid_at(3)); break;
      case 'Y': catalogue.written_types[text_at(1)] = oid_at(3); break;
      case 'g': {
        SafeModeCatalogue::Overload overload{{}, oid_at(3), oid_at(5), oid_at(6)};
        std::istringstream arguments(text_at(2));
        for (std::uint32_t type = 0; arguments >> type;) overload.arguments.push_back(type);
        catalogue.results[text_at(1)].push_back(std::move(overload));
        break;
      }
      case 't': {
        std::string kind_text = text_at(7);
        catalogue.type_facts[oid_at(3)] = SafeModeCatalogue::TypeFacts{
            kind_text.empty() ? 'b' : kind_text[0], oid_at(4), oid_at(5), oid_at(6), text_at(2)};
        break;
      }
      case 'i': catalogue.implicit_casts.emplace(oid_at(3), oid_at(4)); break;
      default: return fail(unreadable());
    }
  }
  for (auto& [relation, columns] : numbered) {
    std::sort(columns.begin(), columns.end());
    auto& listed = catalogue.columns[relation];
    for (auto& [number, name, type] : columns) listed.emplace_back(std::move(name), type);
  }
  return catalogue;
}

}  // namespace tavolk::postgres
