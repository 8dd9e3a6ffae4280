'use strict';
// Values encoded by the official driver, for the engine's decoder tests. Each case names
// the column type as the marshal class the server would send, and the value in the
// driver's own types.
const { types } = require('cassandra-driver');

const M = 'org.apache.cassandra.db.marshal.';

function cases() {
  return [
    ['ascii', M + 'AsciiType', 'ascii', 'plain'],
    ['text', M + 'UTF8Type', 'text', "it's \u00e9"],
    ['boolean', M + 'BooleanType', 'boolean', true],
    ['blob', M + 'BytesType', 'blob', Buffer.from([0x00, 0xff])],
    ['tinyint', M + 'ByteType', 'tinyint', -5],
    ['smallint', M + 'ShortType', 'smallint', 300],
    ['int', M + 'Int32Type', 'int', -2147483648],
    ['bigint', M + 'LongType', 'bigint', types.Long.fromString('-9223372036854775808')],
    ['counter', M + 'CounterColumnType', 'counter', types.Long.fromNumber(42)],
    ['float', M + 'FloatType', 'float', 0.5],
    ['double', M + 'DoubleType', 'double', 0.1],
    ['double_whole', M + 'DoubleType', 'double', 1.0],
    ['varint', M + 'IntegerType', 'varint', types.Integer.fromString('-129')],
    ['decimal', M + 'DecimalType', 'decimal', types.BigDecimal.fromString('1.5')],
    ['date', M + 'SimpleDateType', 'date', types.LocalDate.fromString('2024-03-01')],
    ['time', M + 'TimeType', 'time', types.LocalTime.fromString('13:05:09.000000042')],
    ['timestamp', M + 'TimestampType', 'timestamp', new Date(Date.UTC(2024, 2, 1, 13, 5, 9, 42))],
    ['uuid', M + 'UUIDType', 'uuid', types.Uuid.fromString('123e4567-e89b-12d3-a456-426614174000')],
    ['timeuuid', M + 'TimeUUIDType', 'timeuuid',
      types.TimeUuid.fromString('50554d6e-29bb-11e5-b345-feff819cdc9f')],
    ['inet4', M + 'InetAddressType', 'inet', types.InetAddress.fromString('10.1.2.3')],
    ['inet6', M + 'InetAddressType', 'inet', types.InetAddress.fromString('2001:db8::1')],
    ['duration', M + 'DurationType', 'duration', new types.Duration(1, 2, types.Long.fromNumber(3))],
    ['duration_negative', M + 'DurationType', 'duration',
      new types.Duration(-14, -1, types.Long.fromNumber(-1000000))],
    ['list_text', M + 'ListType(' + M + 'UTF8Type)', 'list<text>', ['a', "it's"]],
    ['set_int', M + 'SetType(' + M + 'Int32Type)', 'set<int>', [1, 2]],
    ['map_int_text', M + 'MapType(' + M + 'Int32Type,' + M + 'UTF8Type)', 'map<int,text>',
      { 1: 'x', 2: 'y' }],
    ['tuple', M + 'TupleType(' + M + 'Int32Type,' + M + 'UTF8Type)', 'tuple<int,text>',
      new types.Tuple(7, 'z')],
    ['vector_float', M + 'VectorType(' + M + 'FloatType, 3)', 'vector<float, 3>',
      new types.Vector(new Float32Array([1, 2.5, -3]), 'float')],
  ];
}

// name -> { type, hex }
function encodeAll() {
  const Encoder = require('cassandra-driver/lib/encoder');
  const encoder = new Encoder(4, {});
  const out = {};
  for (const [name, marshal, cqlType, value] of cases()) {
    const typeInfo = types.dataTypes.getByName(cqlType);
    out[name] = { type: marshal, hex: encoder.encode(value, typeInfo).toString('hex') };
  }
  return out;
}

module.exports = { encodeAll };

if (require.main === module) {
  process.stdout.write(JSON.stringify(encodeAll(), null, 2) + '\n');
}
