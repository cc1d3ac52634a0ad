'use strict';
// The page's own reading of chart block frames against the codec's: the same fields, the same
// texts, and the same numbers, value for value (NaN, -0 and the infinities included); every
// frame of another form is left to the codec.
const test = require('node:test');
const assert = require('node:assert/strict');
const MessagePack = require('@msgpack/msgpack');
const { loadScripts } = require('./load_script.js');

const page = loadScripts(['ReadWS.js'], { MessagePack });

// As the backend writes them: every number a 64-bit float.
const asBackend = (obj) => MessagePack.encode(obj, { forceIntegerToFloat: true });

function block(Data, names = {}) {
  return { Type: 'DataForChart_R', Name1: 'Price', Name2: 'BTCUSDT', Name3: '', Yunit: 'BTCUSDT', Xunit: 'time', Info: 'Kline', ...names, Data };
}

// Numbers of every kind a float can hold, n of them.
function numbers(n) {
  const odd = [NaN, -0, 0, Infinity, -Infinity, Number.MIN_VALUE, -Number.MIN_VALUE, Number.MAX_VALUE,
    2 ** 53, -(2 ** 53) - 2, 1735689600000, 0.1, -2.5e-300, 4294967296, 255, -1];
  const out = [];
  for (let i = 0; i < n; i++) out.push(i < odd.length ? odd[i] : Math.sin(i) * 10 ** (i % 40 - 20));
  return out;
}

function assertSameAsCodec(frame) {
  const want = MessagePack.decode(frame);
  const got = page.DecodeChartFrame(frame);
  assert.notEqual(got, undefined, 'read by the page');
  assert.ok(got.Data instanceof Float64Array || Object.prototype.toString.call(got.Data) === '[object Float64Array]');
  assert.deepEqual(Object.keys(got), Object.keys(want), 'the same fields in the same order');
  for (const k of Object.keys(want)) if (k !== 'Data') assert.equal(got[k], want[k], k);
  assert.equal(got.Data.length, want.Data.length);
  for (let i = 0; i < want.Data.length; i++) {
    if (!Object.is(got.Data[i], want.Data[i])) assert.fail('Data[' + i + ']: ' + got.Data[i] + ' vs ' + want.Data[i]);
  }
}

test('chart blocks read by the page equal the codec, value for value', async (t) => {
  // Lengths across the list headers: fix, 16-bit and 32-bit counts.
  for (const n of [0, 1, 15, 16, 17, 65535, 65536, 262144 + 5]) {
    await t.test('Data of ' + n + ' numbers', () => assertSameAsCodec(asBackend(block(numbers(n)))));
  }
  // Texts across the text headers, and texts of any letters.
  const texts = { empty: '', cyrillic: 'Объём', fix31: 'x'.repeat(31), str8: 'y'.repeat(32), str8max: 'z'.repeat(255),
    str16: 'w'.repeat(256), str32: 'v'.repeat(70000), emoji: 'пара \u{1F600}' };
  for (const [name, text] of Object.entries(texts)) {
    await t.test('texts: ' + name, () => {
      assertSameAsCodec(asBackend(block(numbers(20), { Name2: text, Name3: text, Info: text })));
    });
  }
  await t.test('fields in another order', () => {
    const b = block(numbers(10));
    assertSameAsCodec(asBackend({ Data: b.Data, Info: b.Info, Type: b.Type, Name1: b.Name1 }));
  });
  await t.test('a map with a 16-bit count', () => {
    // The codec itself writes fixmaps; the same map under a 16-bit count.
    const frame = asBackend(block(numbers(10)));
    const wide = new Uint8Array(frame.length + 2);
    wide.set([0xde, 0, frame[0] & 0x0f], 0);
    wide.set(frame.subarray(1), 3);
    assertSameAsCodec(wide);
  });
});

test('frames of any other form are left to the codec', async (t) => {
  const good = asBackend(block(numbers(8)));
  const cases = {
    'integers in Data': MessagePack.encode(block([1, 2, 3, 4, 5])),
    '32-bit floats in Data': MessagePack.encode(block([1.5, 2.5]), { forceFloat32: true }),
    'a nested list in Data': asBackend(block([[1.5], 2.5])),
    'another field': asBackend({ ...block([1.5]), Extra: 'x' }),
    'a number field': asBackend({ ...block([1.5]), Name3: 7 }),
    'another Type': asBackend({ ...block([1.5]), Type: 'Bot' }),
    'no Type': asBackend({ Name1: 'Price', Data: [1.5] }),
    'a byte after the map': Uint8Array.from([...good, 0xc0]),
    'cut short': good.subarray(0, good.length - 3),
    'cut in a text': good.subarray(0, 12),
    'not a map': asBackend([1.5, 2.5]),
    'empty': new Uint8Array(0),
    'a prototype key': Uint8Array.from([0x81, 0xa9, ...Buffer.from('__proto__'), 0xa1, 0x78]),
  };
  for (const [name, frame] of Object.entries(cases)) {
    await t.test(name, () => assert.equal(page.DecodeChartFrame(frame), undefined));
  }
});

test('a frame reaches its handler with what the codec decodes', () => {
  const seen = [];
  const c = loadScripts(['ReadWS.js'], { MessagePack, performance: { now: () => 0 } });
  c.WSMessageHandle.DataForChart_R = (msg) => seen.push(msg);
  c.WSMessageHandle.ApplicationVersion = (msg) => seen.push(msg);
  const data = numbers(40);
  c.MessageHandle({ data: asBackend(block(data)).slice().buffer });
  c.MessageHandle({ data: MessagePack.encode(block([1, 2])).slice().buffer });
  c.MessageHandle({ data: MessagePack.encode({ Type: 'ApplicationVersion', ApplicationVersion: '1.2' }).slice().buffer });
  assert.equal(seen.length, 3);
  assert.deepEqual(Array.from(seen[0].Data).map(String), data.map(String));
  assert.deepEqual(seen[1].Data, [1, 2]);
  assert.equal(seen[2].ApplicationVersion, '1.2');
});
