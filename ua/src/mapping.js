'use strict';
// How DA variant types, access rights, qualities and result codes appear in
// OPC UA, and how values cross between the two.

const {DataType, StatusCodes, StatusCode, AccessLevelFlag, Variant, VariantArrayType} = require('node-opcua');

const VT = {
  EMPTY: 0,
  I2: 2,
  I4: 3,
  R4: 4,
  R8: 5,
  BSTR: 8,
  BOOL: 11,
  UI2: 18,
  UI4: 19,
  I8: 20,
  UI8: 21
};

const DATA_TYPE_OF_VT = new Map([
  [VT.BOOL, DataType.Boolean],
  [VT.I2, DataType.Int16],
  [VT.UI2, DataType.UInt16],
  [VT.I4, DataType.Int32],
  [VT.UI4, DataType.UInt32],
  [VT.I8, DataType.Int64],
  [VT.UI8, DataType.UInt64],
  [VT.R4, DataType.Float],
  [VT.R8, DataType.Double],
  [VT.BSTR, DataType.String],
]);

const VT_OF_DATA_TYPE = new Map([...DATA_TYPE_OF_VT].map(([vt, type]) => [type, vt]));

// The UA built-in type of a DA canonical type; Null (BaseDataType) for
// VT_EMPTY and anything we do not know.
function dataTypeOfVt(vt) { return DATA_TYPE_OF_VT.get(vt) ?? DataType.Null; }

const OPC_READABLE = 1;
const OPC_WRITEABLE = 2;

function accessLevelOf(rights) {
  let level = AccessLevelFlag.None;
  if (rights & OPC_READABLE) level |= AccessLevelFlag.CurrentRead;
  if (rights & OPC_WRITEABLE) level |= AccessLevelFlag.CurrentWrite;
  return level;
}

// DA quality: QQSSSSLL (quality, sub-status, limit).
const GOOD_SUB = new Map([[0x00, 'Good'], [0x06, 'GoodLocalOverride']]);
const UNCERTAIN_SUB = new Map([
  [0x00, 'Uncertain'],
  [0x01, 'UncertainLastUsableValue'],
  [0x04, 'UncertainSensorNotAccurate'],
  [0x05, 'UncertainEngineeringUnitsExceeded'],
  [0x06, 'UncertainSubNormal'],
]);
const BAD_SUB = new Map([
  [0x00, 'Bad'],
  [0x01, 'BadConfigurationError'],
  [0x02, 'BadNotConnected'],
  [0x03, 'BadDeviceFailure'],
  [0x04, 'BadSensorFailure'],
  [0x05, 'BadNoCommunication'],  // communication failure, last known value
  [0x06, 'BadNoCommunication'],  // communication failure
  [0x07, 'BadOutOfService'],
  [0x08, 'BadWaitingForInitialData'],
]);
const LIMIT_BITS = ['', 'LimitLow', 'LimitHigh', 'LimitConstant'];

function statusOfQuality(quality) {
  const q = quality & 0xff;
  const sub = (q >> 2) & 0x0f;
  let name;
  switch (q & 0xc0) {
    case 0xc0:
      name = GOOD_SUB.get(sub) ?? 'Good';
      break;
    case 0x40:
      name = UNCERTAIN_SUB.get(sub) ?? 'Uncertain';
      break;
    default:  // 0x00, and 0x80 which DA leaves unused
      name = BAD_SUB.get(sub) ?? 'Bad';
      break;
  }
  const limit = LIMIT_BITS[q & 0x03];
  const base = StatusCodes[name];
  return limit ? StatusCode.makeStatusCode(base, limit) : base;
}

const HRESULT_STATUS = new Map([
  [0xc0040001, StatusCodes.BadNodeIdUnknown],  // invalid item handle
  [0xc0040007, StatusCodes.BadNodeIdUnknown],  // unknown item
  [0xc0040004, StatusCodes.BadTypeMismatch],
  [0x80020005, StatusCodes.BadTypeMismatch],
  [0x8002000a, StatusCodes.BadOutOfRange],
  [0xc004000b, StatusCodes.BadOutOfRange],
  [0xc0040006, StatusCodes.BadNotWritable],
  [0x80070005, StatusCodes.BadUserAccessDenied],
  [0x80010108, StatusCodes.BadNotConnected],
  [0x8001011f, StatusCodes.BadTimeout],
]);

// The UA status of a DA result; a failure we have no better word for is
// BadInternalError, so it never passes as success.
function statusOfHresult(hresult) {
  const code = hresult >>> 0;
  if (code < 0x80000000) return StatusCodes.Good;
  return HRESULT_STATUS.get(code) ?? StatusCodes.BadInternalError;
}

function int64FromText(text, signed) {
  if (typeof text !== 'string' || !/^-?[0-9]{1,20}$/.test(text)) return null;
  let big = BigInt(text);
  const min = signed ? -(1n << 63n) : 0n;
  const max = signed ? (1n << 63n) - 1n : (1n << 64n) - 1n;
  if (big < min || big > max) return null;
  if (big < 0n) big += 1n << 64n;
  return [Number(big >> 32n), Number(big & 0xffffffffn)];
}

function int64ToText(pair, signed) {
  let big = (BigInt(pair[0] >>> 0) << 32n) | BigInt(pair[1] >>> 0);
  if (signed && big >= 1n << 63n) big -= 1n << 64n;
  return big.toString();
}

function realFromJson(value) {
  if (typeof value === 'number') return value;
  if (value === 'NaN') return NaN;
  if (value === 'Infinity') return Infinity;
  if (value === '-Infinity') return -Infinity;
  return null;
}

function realToJson(value) {
  if (Number.isNaN(value)) return 'NaN';
  if (value === Infinity) return 'Infinity';
  if (value === -Infinity) return '-Infinity';
  return value;
}

// The UA variant of a DA {vt, value} in the node's data type; null when the
// value does not fit it (a malformed message).
function variantOfDa(dataType, vt, value) {
  if (dataType === DataType.Null) return new Variant({dataType: DataType.Null});
  if (vt !== VT_OF_DATA_TYPE.get(dataType)) return null;
  let converted;
  switch (dataType) {
    case DataType.Boolean:
      converted = typeof value === 'boolean' ? value : null;
      break;
    case DataType.Int64:
      converted = int64FromText(value, true);
      break;
    case DataType.UInt64:
      converted = int64FromText(value, false);
      break;
    case DataType.Float:
    case DataType.Double:
      converted = realFromJson(value);
      break;
    case DataType.String:
      converted = typeof value === 'string' ? value : null;
      break;
    default:
      converted = Number.isInteger(value) ? value : null;
      break;
  }
  if (converted === null) return null;
  return new Variant({dataType, arrayType: VariantArrayType.Scalar, value: converted});
}

// The DA {vt, value} of a UA variant written to a node of `dataType`; null
// when the variant is not of that type.
function daValueOfVariant(dataType, variant) {
  const vt = VT_OF_DATA_TYPE.get(dataType);
  if (vt === undefined || variant.dataType !== dataType || variant.arrayType !== VariantArrayType.Scalar) return null;
  const value = variant.value;
  switch (dataType) {
    case DataType.Int64:
      return {vt, value: int64ToText(value, true)};
    case DataType.UInt64:
      return {vt, value: int64ToText(value, false)};
    case DataType.Float:
    case DataType.Double:
      return {vt, value: realToJson(value)};
    default:
      return {vt, value};
  }
}

module.exports = {
  VT,
  dataTypeOfVt,
  accessLevelOf,
  statusOfQuality,
  statusOfHresult,
  variantOfDa,
  daValueOfVariant,
};
