-- Demo tables of qel-fake-platform's database pools (run in the demo's database). The struct is
-- global::SampleQuote (struct_id 100) at 86400 s; field ids are the catalogue pos + 1, 0 being the
-- whole struct value. `to` = 18446744073709551615 marks the chunk still being written.

CREATE TABLE sv_daily_2024 (
  struct_id INT NOT NULL, granularity INT UNSIGNED NOT NULL, market VARCHAR(32) NOT NULL,
  symbol VARCHAR(64) NOT NULL, field_id INT NOT NULL, index_type INT NOT NULL,
  `from` BIGINT UNSIGNED NOT NULL, `to` BIGINT UNSIGNED NOT NULL, content LONGBLOB NULL,
  KEY (struct_id, granularity, market, `to`)
);
CREATE TABLE sv_daily_live LIKE sv_daily_2024;

CREATE TABLE dns_bands (
  struct_id INT NOT NULL, granularity INT UNSIGNED NOT NULL, market VARCHAR(32) NOT NULL,
  field_id INT NOT NULL, index_type INT NOT NULL,
  secondary_from BIGINT UNSIGNED NULL, secondary_to BIGINT UNSIGNED NULL
);

-- 2024, one chunk a month (30-day steps from 2024-01-01): whole values and the close field on the
-- by-code plane for three codes, whole values on the by-time plane for SSE.
INSERT INTO sv_daily_2024
SELECT 100, 86400, m.market, m.symbol, 0, 0,
       1704067200000 + (s.seq - 1) * 2592000000, 1704067200000 + s.seq * 2592000000 - 1,
       REPEAT('v', 2000 + s.seq * 61)
FROM seq_1_to_11 s
JOIN (SELECT 'SSE' AS market, '600000' AS symbol UNION ALL SELECT 'SSE', '600036'
      UNION ALL SELECT 'NYMEX', 'CL<00>') m;
INSERT INTO sv_daily_2024
SELECT 100, 86400, 'SSE', '600000', 4, 0,
       1704067200000 + (seq - 1) * 2592000000, 1704067200000 + seq * 2592000000 - 1, REPEAT('c', 340 + seq * 7)
FROM seq_1_to_11;
INSERT INTO sv_daily_2024
SELECT 100, 86400, 'SSE', symbol, 0, 1,
       1704067200000 + (seq - 1) * 2592000000, 1704067200000 + seq * 2592000000 - 1, REPEAT('t', 900)
FROM seq_1_to_11 JOIN (SELECT '600000' AS symbol UNION ALL SELECT '600036') c;

-- The open chunk of December, and one of the 1-minute series beside it.
INSERT INTO sv_daily_live VALUES
  (100, 86400, 'SSE', '600000', 0, 0, 1732579200000, 18446744073709551615, REPEAT('v', 700)),
  (100, 86400, 'SSE', '600000', 4, 0, 1732579200000, 18446744073709551615, REPEAT('c', 120)),
  (100, 60, 'SSE', '600000', 0, 0, 1732579200000, 18446744073709551615, REPEAT('m', 9000));

INSERT INTO dns_bands VALUES
  (100, 86400, 'SSE', 0, 0, 1704067200000, 1732579199999),
  (100, 86400, 'SSE', 0, 0, 1732579200000, 18446744073709551615),
  (100, 86400, 'SSE', 0, 1, 1704067200000, 1732579199999);
