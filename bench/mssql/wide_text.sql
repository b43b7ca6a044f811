-- A wide, text-heavy table for bench_mssql_fetch --table wide: dbo.WideText, a view of 30
-- character columns (18 nvarchar/nchar, 12 varchar/char) over a cross join of digits, so up
-- to 1,000,000 distinct rows stream without being stored. Values mix ASCII, Latin-1 letters,
-- CJK, emoji (surrogate pairs), blanks of fixed-width types and NULLs.
CREATE TABLE dbo.Digits (d int NOT NULL)
GO
INSERT INTO dbo.Digits (d) VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)
GO
CREATE VIEW dbo.WideText AS
SELECT
  a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 10000 * f.d + 100000 * g.d AS Id,
  CAST(N'Zürich ' + CAST(a.d + 10 * b.d + 100 * c.d AS nvarchar(10)) AS nvarchar(40)) AS n01,
  CAST(N'東京都千代田区 ' + CAST(e.d AS nvarchar(2)) + N'丁目' AS nvarchar(30)) AS n02,
  CAST(N'emoji 🙂 ' + CAST(f.d AS nvarchar(2)) + N' 👍🏽' AS nvarchar(30)) AS n03,
  CAST(N'The quick brown fox jumps over the lazy dog, number ' + CAST(a.d + 10 * b.d + 100 * c.d + 1000 * e.d AS nvarchar(10)) AS nvarchar(100)) AS n04,
  CASE WHEN a.d = 3 THEN NULL ELSE CAST(N'maybe ' + CAST(b.d AS nvarchar(2)) AS nvarchar(20)) END AS n05,
  CAST(N'ab' + CAST(a.d AS nvarchar(2)) AS nchar(10)) AS n06,
  CAST(N'Ελληνικά κείμενα ' + CAST(c.d AS nvarchar(2)) AS nvarchar(40)) AS n07,
  CAST(N'Привет, мир ' + CAST(b.d + 10 * c.d AS nvarchar(4)) AS nvarchar(40)) AS n08,
  CAST(N'' AS nvarchar(10)) AS n09,
  CAST(N'customer-' + CAST(a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 10000 * f.d AS nvarchar(10)) + N'@example.com' AS nvarchar(64)) AS n10,
  CAST(N'Straße ' + CAST(g.d AS nvarchar(2)) AS nvarchar(50)) AS n11,
  CAST(N'한국어 텍스트 ' + CAST(a.d AS nvarchar(2)) AS nvarchar(30)) AS n12,
  CAST(N'x' AS nvarchar(1)) AS n13,
  CAST(N'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor ' + CAST(b.d AS nvarchar(2)) AS nvarchar(200)) AS n14,
  CASE WHEN b.d < 5 THEN NULL ELSE CAST(N'half ' + CAST(c.d AS nvarchar(2)) AS nvarchar(20)) END AS n15,
  CAST(N'São Paulo – ' + CAST(e.d AS nvarchar(2)) AS nvarchar(40)) AS n16,
  CAST(N'naïve café ' + CAST(a.d + 10 * b.d AS nvarchar(4)) AS nvarchar(30)) AS n17,
  CAST(N'NO' + CAST(f.d AS nvarchar(2)) AS nchar(8)) AS n18,
  CAST('CODE-' + CAST(a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 10000 * f.d AS varchar(10)) AS varchar(20)) AS v01,
  CAST('Grüße aus Köln ' + CAST(a.d AS varchar(2)) AS varchar(40)) AS v02,
  CAST('plain ascii value ' + CAST(b.d + 10 * c.d AS varchar(4)) AS varchar(60)) AS v03,
  CASE WHEN c.d = 7 THEN NULL ELSE CAST('status ' + CAST(c.d AS varchar(2)) AS varchar(16)) END AS v04,
  CAST('Y' AS char(1)) AS v05,
  CAST('fixed' AS char(12)) AS v06,
  CAST('Price € ' + CAST(e.d AS varchar(2)) AS varchar(20)) AS v07,
  CAST('' AS varchar(10)) AS v08,
  CAST('A somewhat longer description text for the record with id ' + CAST(a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 10000 * f.d AS varchar(10)) AS varchar(120)) AS v09,
  CAST('Ærø ' + CAST(f.d AS varchar(2)) AS varchar(20)) AS v10,
  CAST('2024-01-' + CAST(10 + b.d AS varchar(2)) AS varchar(10)) AS v11,
  CAST('end' AS varchar(3)) AS v12
FROM dbo.Digits a CROSS JOIN dbo.Digits b CROSS JOIN dbo.Digits c CROSS JOIN dbo.Digits e
  CROSS JOIN dbo.Digits f CROSS JOIN dbo.Digits g
GO
